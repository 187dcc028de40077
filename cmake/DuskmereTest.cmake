# dm_test(NAME SOURCES src... LIBS lib... [LABELS label...] [ENV VAR=VALUE...])
# One GoogleTest executable per module; its cases are discovered into CTest.
function(dm_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  list(APPEND T_ENV "DM_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "DM_BINARY_DIR=${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props} ENVIRONMENT "${T_ENV}" TIMEOUT 300)
endfunction()
