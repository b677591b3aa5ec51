# The rendezvous server's table and loop (tools/quor_rendezvous).
target_link_libraries(${stem} PRIVATE quor_rendezvous_core)
