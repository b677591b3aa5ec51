# The supported images' digests come from the product's build settings.
target_include_directories(tessel_quorgate PRIVATE "${PROJECT_BINARY_DIR}/generated_include")
add_executable(quorgate "${dir}/main.cpp")
target_link_libraries(quorgate PRIVATE tessel_quorgate)
