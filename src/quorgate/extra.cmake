add_executable(quorgate "${dir}/main.cpp")
target_link_libraries(quorgate PRIVATE tessel_quorgate)
