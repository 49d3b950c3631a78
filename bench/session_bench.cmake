target_link_libraries(${name} PRIVATE mavren_audio)
