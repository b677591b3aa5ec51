# Helpers shared by every folder.
#
# tessel_library(name [FOLDER f] DEPS ...): src/<f>/*.cpp|*.c -> static library tessel_<name>;
# f is <name> unless given, and may be a subfolder (armv4t/codegen). A folder with no sources
# yet defines nothing. Extra settings for one library live in src/<f>/extra.cmake, included
# with the target defined.
# tessel_tests(folder [LABEL l] libs...): tests/<folder>/*_test.cpp -> one GoogleTest program
# each, test_<l>_<stem>, registered with CTest under the label <l> (the folder unless given).
# tessel_benchmarks(): bench/*_bench.cpp -> one Google Benchmark program each.

find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# FOLDER f: take the sources from src/f instead of src/<name>; MATCH re: only the files whose
# name matches re; EXCLUDE re: leave those files out.
function(tessel_library name)
  cmake_parse_arguments(ARG "" "FOLDER;MATCH;EXCLUDE" "DEPS" ${ARGN})
  if(NOT ARG_FOLDER)
    set(ARG_FOLDER ${name})
  endif()
  set(dir "${PROJECT_SOURCE_DIR}/src/${ARG_FOLDER}")
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  if(ARG_MATCH)
    list(FILTER srcs INCLUDE REGEX "/(${ARG_MATCH})[^/]*$")
  endif()
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/(${ARG_EXCLUDE})[^/]*$")
  endif()
  if(NOT srcs)
    return()
  endif()
  add_library(tessel_${name} STATIC ${srcs})
  target_include_directories(tessel_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  set(deps "")
  foreach(d IN LISTS ARG_DEPS)
    if(TARGET ${d} OR NOT d MATCHES "^tessel_")
      list(APPEND deps ${d})
    endif()
  endforeach()
  target_link_libraries(tessel_${name} PUBLIC ${deps})
  if(EXISTS "${dir}/extra.cmake")
    include("${dir}/extra.cmake")
  endif()
endfunction()

# Definitions every test and benchmark may use to find its data.
function(tessel_test_data target)
  target_compile_definitions(${target} PRIVATE
    TESSEL_FIXTURE_DIR="${TESSEL_FIXTURE_DIR}"
    TESSEL_TESTROMS_DIR="${TESSEL_TESTROMS_DIR}"
    TESSEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TESSEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(TARGET fixtures)
    add_dependencies(${target} fixtures)
  endif()
endfunction()

# The main of every test program (tests/test_main.cpp): GoogleTest's, failing
# under CI=true when a test skipped over a missing build product.
function(tessel_test_main)
  if(TARGET tessel_test_main)
    return()
  endif()
  add_library(tessel_test_main STATIC "${PROJECT_SOURCE_DIR}/tests/test_main.cpp")
  target_link_libraries(tessel_test_main PUBLIC GTest::gtest)
endfunction()

function(tessel_tests folder)
  cmake_parse_arguments(ARG "" "LABEL" "" ${ARGN})
  set(label "${folder}")
  if(ARG_LABEL)
    set(label "${ARG_LABEL}")
  endif()
  tessel_test_main()
  set(libs "")
  foreach(l IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(TARGET ${l} OR NOT l MATCHES "^tessel_")
      list(APPEND libs ${l})
    endif()
  endforeach()
  file(GLOB tests CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${folder}/*_test.cpp")
  foreach(src IN LISTS tests)
    get_filename_component(stem "${src}" NAME_WE)
    set(t "test_${label}_${stem}")
    string(REGEX REPLACE "_test$" "" t "${t}")
    add_executable(${t} "${src}")
    target_include_directories(${t} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${t} PRIVATE ${libs} tessel_test_main GTest::gtest GTest::gmock Threads::Threads)
    tessel_test_data(${t})
    add_test(NAME ${t} COMMAND ${t} WORKING_DIRECTORY "${PROJECT_BINARY_DIR}")
    set_tests_properties(${t} PROPERTIES LABELS "${label}" TIMEOUT 600)
    # Extra settings for one test: tests/<folder>/<stem>.cmake, stem with or without "_test".
    string(REGEX REPLACE "_test$" "" short "${stem}")
    foreach(extra "${stem}" "${short}")
      if(EXISTS "${PROJECT_SOURCE_DIR}/tests/${folder}/${extra}.cmake")
        include("${PROJECT_SOURCE_DIR}/tests/${folder}/${extra}.cmake")
        break()
      endif()
    endforeach()
  endforeach()
endfunction()

function(tessel_benchmarks)
  if(NOT benchmark_FOUND)
    return()
  endif()
  file(GLOB benches CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/bench/*_bench.cpp")
  set(all_libs "")
  foreach(l armv4t machine runtime selfheal platform diagnostics host session)
    if(TARGET tessel_${l})
      list(APPEND all_libs tessel_${l})
    endif()
  endforeach()
  foreach(src IN LISTS benches)
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(${stem} "${src}")
    target_include_directories(${stem} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/bench")
    target_link_libraries(${stem} PRIVATE ${all_libs} benchmark::benchmark Threads::Threads)
    tessel_test_data(${stem})
    if(EXISTS "${PROJECT_SOURCE_DIR}/bench/${stem}.cmake")
      include("${PROJECT_SOURCE_DIR}/bench/${stem}.cmake")
    endif()
  endforeach()
endfunction()
