# The page's HTTP client, its URL opener and the asset protocol's rules; included by src/app/CMakeLists.txt
# once mavren_app exists.
target_sources(mavren_app PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/asset_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fetch_plugin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/opener_plugin.cpp)

mavren_tests(app_plugins_url
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/asset_request_test.cpp ${CMAKE_CURRENT_LIST_DIR}/opener_plugin_test.cpp
  DEPS mavren_app tests_support
  LABEL unit)

# The HTTP client against loopback HTTPS servers.
mavren_tests(app_plugins_fetch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fetch_plugin_test.cpp
  DEPS mavren_app mavren_net_testing tests_support
  LABEL integration)
