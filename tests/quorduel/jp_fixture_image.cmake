target_link_libraries(${t} PRIVATE jp_fixture)
