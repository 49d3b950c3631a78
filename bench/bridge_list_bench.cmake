# The client (started through WebKitWebDriver, spoken to over loopback HTTP), the store for its own listing,
# Xvfb and D-Bus for the page.
pkg_check_modules(BRIDGE_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/xvfb.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(${name} PRIVATE tl::expected mavren_store PkgConfig::BRIDGE_HTTPLIB Threads::Threads)
add_dependencies(${name} mavren-client)
target_compile_definitions(${name} PRIVATE BRIDGE_LIST_BENCH_CLIENT="$<TARGET_FILE:mavren-client>")
