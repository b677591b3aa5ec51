include("${CMAKE_CURRENT_LIST_DIR}/finder_asm.cmake")
