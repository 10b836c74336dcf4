# qxr_fuzz_target(NAME SOURCES ... DEPS ... [SEEDS dir...] [DICT file]
#                 [RUNS n] [MAX_LEN n])
#
# SOURCES define `extern "C" int LLVMFuzzerTestOneInput(const uint8_t*,
# size_t)`; the entry point aborts (or trips a sanitizer) on a fault.
#
# Every build makes NAME_replay, registered with CTest as fuzz_NAME: it feeds
# the entry point each file of SEEDS, then RUNS deterministic inputs mutated
# from them (byte changes, DICT tokens, splices), so the suite checks the
# code on a bounded run. With -DQXR_FUZZ=ON and clang it also makes NAME, a
# libFuzzer binary (-fsanitize=fuzzer,address,undefined) whose DEPS that are
# our own libraries are instrumented for coverage and the sanitizers: such a
# build is one of its own. On Debian 12 that takes clang 16 (packages
# clang-16 and libclang-rt-16-dev: clang 14 cannot compile std::
# source_location):
#   cmake -S . -B build-fuzz -G Ninja -DQXR_FUZZ=ON -DQXR_BUILD_BENCH=OFF \
#     -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
#   cmake --build build-fuzz --target NAME
#   build-fuzz/tests/fuzz/NAME -dict=DICT -max_total_time=600 CORPUS SEEDS
# An input that made it fail belongs in SEEDS, so that the replay keeps it.
include_guard(GLOBAL)

set(QXR_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/../tests/fuzz/replay_main.cpp)

if(QXR_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QXR_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
endif()

set(QXR_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

function(qxr_fuzz_target name)
  cmake_parse_arguments(F "" "DICT;RUNS;MAX_LEN" "SOURCES;DEPS;SEEDS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 512)
  endif()

  add_executable(${name}_replay ${F_SOURCES} ${QXR_FUZZ_REPLAY_MAIN})
  target_include_directories(${name}_replay PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name}_replay PRIVATE ${F_DEPS})
  set(args --runs ${F_RUNS} --max-len ${F_MAX_LEN})
  if(F_DICT)
    list(APPEND args --dict ${F_DICT})
  endif()
  add_test(NAME fuzz_${name} COMMAND ${name}_replay ${args} ${F_SEEDS})
  set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 60 LABELS fuzz)

  if(QXR_FUZZ)
    foreach(dep ${F_DEPS})
      if(TARGET ${dep})
        get_target_property(imported ${dep} IMPORTED)
        get_target_property(instrumented ${dep} QXR_FUZZ_INSTRUMENTED)
        if(NOT imported AND NOT instrumented)
          target_compile_options(${dep} PRIVATE -fsanitize=fuzzer-no-link ${QXR_FUZZ_SANITIZERS})
          target_link_options(${dep} PUBLIC ${QXR_FUZZ_SANITIZERS})
          set_target_properties(${dep} PROPERTIES QXR_FUZZ_INSTRUMENTED ON)
        endif()
      endif()
    endforeach()
    add_executable(${name} ${F_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer ${QXR_FUZZ_SANITIZERS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer ${QXR_FUZZ_SANITIZERS})
    target_link_libraries(${name} PRIVATE ${F_DEPS})
  endif()
endfunction()
