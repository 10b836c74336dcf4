# qxr_module(NAME SOURCES ... DEPS ...)
# Declares the static library qxr_NAME from the listed sources. Headers are
# included as "<module>/<file>.h" from src/.
function(qxr_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qxr_${name} STATIC ${M_SOURCES})
  target_include_directories(qxr_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qxr_${name} PUBLIC ${M_DEPS})
endfunction()

# qxr_test(NAME SOURCES ... DEPS ... [LABELS ...] [RESOURCE_LOCK ...] [TIMEOUT S])
# One GoogleTest executable; its cases are registered with CTest and
# labelled with the suite's folder under tests/ (core, video, ...) besides
# LABELS. Cases that share an outside resource (such as the one stored
# credential or the test sound server) name each such resource in
# RESOURCE_LOCK, so CTest never runs two cases that hold the same one at once.
function(qxr_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  list(APPEND T_LABELS ${folder})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  target_compile_definitions(${name} PRIVATE
    QXR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QXR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # gtest_discover_tests passes its PROPERTIES on as separate words, so a
  # list value ("a;b") would lose all but its first item. Only single values
  # go through it; the list-valued properties are set on the discovered
  # cases afterwards, by a CTest script that reads their list.
  gtest_discover_tests(${name} TEST_LIST ${name}_TESTS DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  set(lists "ENVIRONMENT [==[QXR_SOURCE_DIR=${CMAKE_SOURCE_DIR}]==]")
  if(T_LABELS)
    string(APPEND lists " LABELS [==[${T_LABELS}]==]")
  endif()
  if(T_RESOURCE_LOCK)
    string(APPEND lists " RESOURCE_LOCK [==[${T_RESOURCE_LOCK}]==]")
  endif()
  qxr_ctest_script(${name}_lists "\${${name}_TESTS}" ${T_TIMEOUT} "${lists}")
endfunction()

# qxr_scale_timeout(SECONDS TEST ...)
# Tests added with add_test that end themselves after SECONDS times
# QXR_TEST_TIME_SCALE: CTest's limit, a backstop only, is SECONDS times the
# largest factor scripts/test sets (a script CTest runs cannot reach them, as
# it runs before add_test's own lines).
function(qxr_scale_timeout seconds)
  math(EXPR limit "${seconds} * 20")
  set_tests_properties(${ARGN} PROPERTIES TIMEOUT ${limit})
endfunction()

# A script CTest runs after the directory's tests are defined: sets
# `properties` and a time limit of `seconds` times the whole number of
# QXR_TEST_LIMIT_SCALE (when scripts/test sets it) or QXR_TEST_TIME_SCALE on
# `tests` (a list, or a variable reference the script expands).
function(qxr_ctest_script file tests seconds properties)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${file}.cmake)
  file(WRITE ${script} "set(tests ${tests})\n"
    "if(tests)\n"
    "  set(scale 1)\n"
    "  set(factor \"\$ENV{QXR_TEST_LIMIT_SCALE}\")\n"
    "  if(NOT factor)\n"
    "    set(factor \"\$ENV{QXR_TEST_TIME_SCALE}\")\n"
    "  endif()\n"
    "  if(\"\${factor}\" MATCHES \"^([1-9][0-9]?)(\\\\.[0-9]*)?\$\")\n"
    "    set(scale \${CMAKE_MATCH_1})\n"
    "  endif()\n"
    "  math(EXPR limit \"${seconds} * \${scale}\")\n"
    "  set_tests_properties(\${tests} PROPERTIES ${properties} TIMEOUT \${limit})\n"
    "endif()\n")
  # After the include file of gtest_discover_tests, which defines the cases.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
