# A library of writable state of every kind, linked whole, whose symbols the test classifies
# (TESSEL_STATE_ARCHIVES names it alone).
if(NOT TARGET state_planted)
  add_library(state_planted STATIC "${CMAKE_CURRENT_LIST_DIR}/state_planted_library.cpp")
  target_include_directories(state_planted PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(state_planted PRIVATE tessel_machine)
endif()
target_link_libraries(${t} PRIVATE state_planted tessel_runtime)
target_link_options(${t} PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:state_planted>" "LINKER:--no-whole-archive")
target_compile_definitions(${t} PRIVATE TESSEL_NM="${CMAKE_NM}" TESSEL_STATE_ARCHIVES="planted=$<TARGET_FILE:state_planted>")
