target_sources(${t} PRIVATE "${CMAKE_CURRENT_LIST_DIR}/contract_functions.c")
set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/contract_functions.c"
  PROPERTIES COMPILE_OPTIONS "-Wno-unused-label;-pedantic")
