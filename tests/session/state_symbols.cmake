# Every object of those archives is linked in, so that all their state entries are in this program.
include("${CMAKE_CURRENT_LIST_DIR}/state_archives.cmake")
target_link_options(${t} PRIVATE "LINKER:--whole-archive" ${state_archive_files} "LINKER:--no-whole-archive")
