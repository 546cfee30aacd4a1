# Helpers shared by every folder's CMakeLists.txt.

# Adds the CMakeLists.txt of every direct sub-folder that has one, so that folders can be added
# without editing their parent.
function(tolvex_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# tolvex_library(NAME SOURCES ... DEPS ... PRIVATE_DEPS ...): one static library per folder;
# headers are included by their path from the repository root ("support/memory_stream.h").
# DEPS are the libraries whose headers this library's own headers include (its users see them
# too); PRIVATE_DEPS are used by its sources only. tests/layering checks both lists against the
# includes and the layer order.
function(tolvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# True when every source exists. Outside CI a leaf target (test, fuzz target, benchmark) whose file
# is still being written is skipped with a warning, so that work in progress in one folder does
# not stop everyone else's configure; in CI (CI set) a missing file is an error as usual.
function(tolvex_sources_present out)
  set(present TRUE)
  foreach(src ${ARGN})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      set(present FALSE)
    endif()
  endforeach()
  if(NOT present AND NOT DEFINED ENV{CI})
    message(WARNING "skipping a target in ${CMAKE_CURRENT_SOURCE_DIR}: a source file is missing")
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

# The common part of every leaf program: present sources, the executable, the root include path.
# Sets ok in the caller to FALSE when the target was skipped.
macro(tolvex_leaf_executable name)
  tolvex_sources_present(ok ${ARG_SOURCES})
  if(ok)
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endmacro()

# tolvex_test(NAME SOURCES ... DEPS ... LABELS unit|integration|gui [TIMEOUT s])
function(tolvex_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  tolvex_leaf_executable(${name})
  if(NOT ok)
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set(env "TOLVEX_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  if(WIN32)
    # The Linux build's tolvex-server, which the end-to-end tests start under Wine.
    list(APPEND env "TOLVEX_SERVER_BIN_DIR=${TOLVEX_NATIVE_BIN_DIR}")
  endif()
  if("gui" IN_LIST ARG_LABELS)
    list(APPEND env "QT_QPA_PLATFORM=offscreen")
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
                                          ENVIRONMENT "${env}")
endfunction()

# tolvex_test_on_postgres(NAME [COMMAND ARGS...]): test NAME once more as NAME_pg with
# TOLVEX_TEST_BACKEND=postgresql: its servers serve from the run's PostgreSQL cluster (TOLVEX_PG_URL,
# which ./test.sh starts). Without a cluster it is skipped with a message that says so. COMMAND:
# the program and arguments when NAME is not a tolvex_test (the test's own command otherwise).
function(tolvex_test_on_postgres name)
  if(WIN32 OR NOT TEST ${name})
    return()
  endif()
  get_test_property(${name} LABELS labels)
  get_test_property(${name} TIMEOUT timeout)
  get_test_property(${name} ENVIRONMENT env)
  get_test_property(${name} RUN_SERIAL serial)
  set(command ${ARGN})
  if(NOT command)
    set(command $<TARGET_FILE:${name}> --gtest_brief=1)
  endif()
  add_test(NAME ${name}_pg
           COMMAND sh -c "if [ -z \"$TOLVEX_PG_URL\" ]; then echo 'skipped: no PostgreSQL cluster (TOLVEX_PG_URL): run through ./test.sh'; exit 77; fi; exec \"$0\" \"$@\""
                   ${command}
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  if(env)
    list(APPEND env "TOLVEX_TEST_BACKEND=postgresql")
  else()
    set(env "TOLVEX_TEST_BACKEND=postgresql")
  endif()
  list(APPEND labels postgresql)
  set_tests_properties(${name}_pg PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
                                              ENVIRONMENT "${env}" SKIP_RETURN_CODE 77)
  if(serial)
    set_tests_properties(${name}_pg PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# tolvex_fuzz(NAME SOURCES ... DEPS ...): a libFuzzer target (clang) or a replay driver (g++)
# that runs LLVMFuzzerTestOneInput over the files named on its command line.
function(tolvex_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tolvex_leaf_executable(${name})
  if(NOT ok)
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(TOLVEX_LIBFUZZER)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    # The corpus (seeds and every input that once failed) replays as a test.
    set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    if(IS_DIRECTORY ${corpus})
      add_test(NAME replay_${name} COMMAND ${name} ${corpus})
      set_tests_properties(replay_${name} PROPERTIES LABELS unit TIMEOUT 120)
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY TOLVEX_FUZZ_TARGETS ${name})
endfunction()

# tolvex_bench(NAME SOURCES ... DEPS ...): a Google Benchmark program.
function(tolvex_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tolvex_leaf_executable(${name})
  if(NOT ok)
    return()
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
