# The rendezvous server's table and the server program.
target_link_libraries(${t} PRIVATE quor_rendezvous_core)
add_dependencies(${t} quor_rendezvous)
