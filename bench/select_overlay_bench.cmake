# The select overlay with the fixture cartridge's selection art.
if(TARGET tessel_quorduel AND TARGET jp_fixture)
  target_include_directories(${stem} PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${stem} PRIVATE tessel_quorduel jp_fixture)
else()
  set_target_properties(${stem} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
