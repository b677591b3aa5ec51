# The build identifier of replay recordings: the source revision (12 hex
# digits), with "-dirty" when tracked files had uncommitted changes, taken when
# the build is configured. configure_file rewrites the one generated source
# only when the text changes, so only it recompiles; a moved HEAD makes the
# next build reconfigure.
find_package(Git QUIET)
set(TESSEL_BUILD_ID "unknown")
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" RESULT_VARIABLE rc
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${rev}" 0 12 TESSEL_BUILD_ID)
    execute_process(COMMAND "${GIT_EXECUTABLE}" status --porcelain --untracked-files=no
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" RESULT_VARIABLE rc
                    OUTPUT_VARIABLE changes ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT changes STREQUAL "")
      string(APPEND TESSEL_BUILD_ID "-dirty")
    endif()
    # HEAD and the branch it names: a commit rewrites the branch's ref file.
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --symbolic-full-name HEAD
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE ref
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(git_name HEAD ${ref})
      execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --path-format=absolute --git-path "${git_name}"
                      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE git_file
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(git_file AND EXISTS "${git_file}")
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_file}")
      endif()
    endforeach()
  endif()
endif()
configure_file("${PROJECT_SOURCE_DIR}/src/diagnostics/build_id.cpp.in"
               "${PROJECT_BINARY_DIR}/build_identity/build_id.cpp" @ONLY)
target_sources(tessel_diagnostics PRIVATE "${PROJECT_BINARY_DIR}/build_identity/build_id.cpp")
message(STATUS "tessel build id: ${TESSEL_BUILD_ID}")
