# Adds every immediate sub-folder of the current source folder that has a CMakeLists.txt, so a
# component is added to the build by creating its folder.
function(xo_add_subdirs)
  file(GLOB _children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
       "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _children)
  foreach(_child IN LISTS _children)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${_child}"
       AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt")
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# Adds every folder below the current one that has a CMakeLists.txt (tests/ and bench/ mirror the
# source tree, with a CMakeLists.txt only in their leaf folders).
# xo_add_leaf_dirs([EXCLUDE regex]) leaves out the folders whose relative path matches.
function(xo_add_leaf_dirs)
  cmake_parse_arguments(L "" "EXCLUDE" "" ${ARGN})
  file(GLOB_RECURSE _lists RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}"
       "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  list(SORT _lists)
  foreach(_list IN LISTS _lists)
    get_filename_component(_dir "${_list}" DIRECTORY)
    if(L_EXCLUDE AND _dir MATCHES "${L_EXCLUDE}")
      continue()
    endif()
    add_subdirectory(${_dir})
  endforeach()
endfunction()

# xo_add_test(NAME name SOURCES ... LIBS ... [FILTER gtest-filter]) builds one GoogleTest binary
# and registers each of its tests (those FILTER matches) with ctest. Tests get a private
# XO_PLATFORM_ROOT of their own.
function(xo_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;FILTER" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES} "${PROJECT_SOURCE_DIR}/cmake/test-environment.cc")
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main
                        xo_warnings)
  target_include_directories(${T_NAME} PRIVATE "${PROJECT_SOURCE_DIR}")
  # The test's environment is compiled in (a list-valued test property does not survive the test
  # discovery's layers of quoting).
  set(_env "XO_APP_DIR=${XO_APP_DIR}" "XO_DRIVER_DIR=${XO_DRIVER_DIR}"
           "XO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${T_ENV})
  string(REPLACE ";" "\\n" _env "${_env}")
  target_compile_definitions(${T_NAME} PRIVATE "XO_TEST_ENVIRONMENT=\"${_env}\"")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(GET T_LABELS 0 _label)
    list(APPEND _props LABELS ${_label})
  endif()
  set(_filter)
  if(T_FILTER)
    set(_filter TEST_FILTER "${T_FILTER}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 ${_filter} PROPERTIES ${_props})
endfunction()

# xo_add_bench(NAME name SOURCES ... LIBS ...) builds one Google Benchmark program; ctest runs it
# once as a smoke test (label "bench") so it keeps working.
function(xo_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS;SMOKE_ARGS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark xo_warnings)
  target_include_directories(${B_NAME} PRIVATE "${PROJECT_SOURCE_DIR}")
  if(XO_BUILD_TESTS)
    if(NOT B_SMOKE_ARGS)
      set(B_SMOKE_ARGS --benchmark_min_time=0.01)
    endif()
    add_test(NAME ${B_NAME}.smoke COMMAND ${B_NAME} ${B_SMOKE_ARGS})
    set_tests_properties(${B_NAME}.smoke PROPERTIES LABELS bench TIMEOUT 300
                         ENVIRONMENT "XO_APP_DIR=${XO_APP_DIR};XO_BENCH_SMOKE=1")
  endif()
endfunction()

# Puts a target's output into the program folder (or a folder below it).
function(xo_place_in_app target)
  cmake_parse_arguments(P "" "SUBDIR" "" ${ARGN})
  set(_dir "${XO_APP_DIR}")
  if(P_SUBDIR)
    set(_dir "${XO_APP_DIR}/${P_SUBDIR}")
  endif()
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${_dir}" LIBRARY_OUTPUT_DIRECTORY "${_dir}")
endfunction()
