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

# mavren_glob_module(<name> [DEPS ...] [TEST_DEPS ...] [LABEL ...]) for modules that several people work on at
# once: the library takes every *.cpp under the current folder, the test binary every *_test.cpp.
function(mavren_glob_module name)
  cmake_parse_arguments(G "" "LABEL" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources ${all})
  set(tests ${all})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(sources)
    mavren_module(${name} SOURCES ${sources} DEPS ${G_DEPS})
  else()
    add_library(mavren_${name} INTERFACE)
    target_include_directories(mavren_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(mavren_${name} INTERFACE ${G_DEPS})
  endif()
  if(tests)
    mavren_tests(${name} SOURCES ${tests} DEPS mavren_${name} tests_support ${G_TEST_DEPS} LABEL ${G_LABEL})
  endif()
endfunction()
