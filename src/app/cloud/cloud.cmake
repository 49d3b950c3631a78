# The cloud transfer's links; included by src/app/CMakeLists.txt once mavren_app exists.
target_link_libraries(mavren_app PUBLIC mavren_net)
if(TARGET mavren_app_tests)
  target_link_libraries(mavren_app_tests PRIVATE mavren_net_testing)
endif()
