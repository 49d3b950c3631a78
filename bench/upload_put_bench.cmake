target_link_libraries(${name} PRIVATE mavren_app mavren_net_testing)
