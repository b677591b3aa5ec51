# The lobby window on Xvfb, clicked through XTest.
find_package(X11)
if(X11_FOUND AND X11_XTest_FOUND)
  target_include_directories(${t} PRIVATE ${X11_INCLUDE_DIR})
  target_link_libraries(${t} PRIVATE ${X11_LIBRARIES} ${X11_XTest_LIB})
  target_compile_definitions(${t} PRIVATE TESSEL_HAVE_XTEST=1)
endif()
set_tests_properties(${t} PROPERTIES
  ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/host/lsan.supp:print_suppressions=0")
