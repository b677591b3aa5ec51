# The IRQ log case runs the interrupt vector of the recompiled test BIOS, which exists only
# when the fixtures could be assembled.
target_link_libraries(${t} PRIVATE "$<TARGET_NAME_IF_EXISTS:gen_test_bios>")
target_compile_definitions(${t} PRIVATE "$<$<TARGET_EXISTS:gen_test_bios>:TESSEL_HAVE_GEN_TEST_BIOS=1>")
