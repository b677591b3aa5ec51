# The rendezvous test runs our rendezvous server.
add_dependencies(${t} quor_rendezvous)
