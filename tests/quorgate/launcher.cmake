# The window tests look at the launcher's window through Xlib.
find_package(X11)
if(TARGET X11::X11)
  target_link_libraries(${t} PRIVATE X11::X11)
  target_compile_definitions(${t} PRIVATE QUORGATE_TEST_X11=1)
endif()
