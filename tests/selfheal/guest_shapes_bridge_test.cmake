target_link_libraries(${t} PRIVATE tessel_session)
add_dependencies(${t} fixtures)
