target_link_libraries(${t} PRIVATE tessel_quorduel jp_fixture)
