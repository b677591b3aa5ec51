# The archives whose writable symbols the session reset covers, for the tests that read them
# with nm (TESSEL_NM, TESSEL_STATE_ARCHIVES="library=path,..."): every library quorhost,
# libquorduel.so and quorgate link. Sets state_archive_files.
set(state_archive_files "")
set(state_archive_list "")
foreach(l base platform armv4t codegen machine runtime finder rollback selfheal diagnostics host session
          joincode product quorduel quorgate)
  if(TARGET tessel_${l})
    list(APPEND state_archive_list "${l}=$<TARGET_FILE:tessel_${l}>")
    list(APPEND state_archive_files "$<TARGET_FILE:tessel_${l}>")
    target_link_libraries(${t} PRIVATE tessel_${l})
  endif()
endforeach()
string(REPLACE ";" "," state_archive_list "${state_archive_list}")
target_compile_definitions(${t} PRIVATE TESSEL_NM="${CMAKE_NM}" TESSEL_STATE_ARCHIVES="${state_archive_list}")
