# mavren_module(<name> SOURCES ... [DEPS ...]) defines library mavren_<name> from src/<name>/, with its
# public headers reachable as "<name>/header.h".
# mavren_tests(<name> SOURCES ... [DEPS ...] [LABEL unit|integration|system|e2e]) defines the test binary
# mavren_<name>_tests and registers its cases with CTest.
function(mavren_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mavren_${name} STATIC ${M_SOURCES})
  target_include_directories(mavren_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(mavren_${name} PUBLIC ${M_DEPS})
endfunction()

function(mavren_tests name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(NOT MAVREN_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(mavren_${name}_tests ${T_SOURCES})
  target_include_directories(mavren_${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(mavren_${name}_tests PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(mavren_${name}_tests PRIVATE
    MAVREN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" MAVREN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(mavren_${name}_tests
    PROPERTIES LABELS ${T_LABEL}
    DISCOVERY_TIMEOUT 60)
endfunction()
