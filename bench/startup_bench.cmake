# The peer (a bare web view), the probe preloaded into both sides, and the screen reading through X11.
pkg_check_modules(STARTUP_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(STARTUP_X11 REQUIRED IMPORTED_TARGET x11 xext)
add_executable(startup_peer startup_peer.cpp)
target_link_libraries(startup_peer PRIVATE PkgConfig::STARTUP_WEBKIT)
add_library(startup_probe MODULE startup_probe.cpp)
target_link_libraries(startup_probe PRIVATE PkgConfig::STARTUP_WEBKIT ${CMAKE_DL_LIBS})
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/xvfb.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(${name} PRIVATE PkgConfig::STARTUP_X11 tl::expected mavren_store)
add_dependencies(${name} mavren-client startup_peer startup_probe)
target_compile_definitions(${name} PRIVATE
  STARTUP_BENCH_CLIENT="$<TARGET_FILE:mavren-client>"
  STARTUP_BENCH_PEER="$<TARGET_FILE:startup_peer>"
  STARTUP_BENCH_PROBE="$<TARGET_FILE:startup_probe>")
