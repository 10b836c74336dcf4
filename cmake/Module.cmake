# qxr_module(NAME SOURCES ... DEPS ...)
# Declares the static library qxr_NAME from the listed sources. Headers are
# included as "<module>/<file>.h" from src/.
function(qxr_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qxr_${name} STATIC ${M_SOURCES})
  target_include_directories(qxr_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(qxr_${name} PUBLIC ${M_DEPS})
endfunction()

# qxr_test(NAME SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable; its cases are registered with CTest.
function(qxr_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  target_compile_definitions(${name} PRIVATE
    QXR_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QXR_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # gtest_discover_tests flattens list values, so one variable only.
  set(props TIMEOUT ${T_TIMEOUT} ENVIRONMENT "QXR_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()
