# How long listing a test program's cases may take (under Wine a loaded machine is slow).
if(NOT DEFINED DM_DISCOVERY_TIMEOUT)
  set(DM_DISCOVERY_TIMEOUT 60)
endif()

# dm_test(NAME SOURCES src... LIBS lib... [LABELS label...] [ENV VAR=VALUE...])
# One GoogleTest executable per module; its cases are discovered into CTest.
function(dm_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  # A test may include the headers of its own folder (its fixtures) besides those
  # of what it links.
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  dm_headers(${name} "${folder}")
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT ${DM_DISCOVERY_TIMEOUT}
    TEST_LIST ${name}_TESTS
    PROPERTIES ${props} TIMEOUT 300)
  # The discovery script would split a list-valued property, so the environment
  # is set by a file of our own that CTest reads after the discovered tests.
  # A hosts rewrite that a test forgot to point at its own file finds no file here
  # ("File not found") instead of reaching the system's.
  list(APPEND T_ENV "DM_SOURCE_DIR=${DM_TEST_PATH_PREFIX}${PROJECT_SOURCE_DIR}"
       "DM_BINARY_DIR=${DM_TEST_PATH_PREFIX}${PROJECT_BINARY_DIR}"
       "DM_HOSTS_FILE=${DM_TEST_PATH_PREFIX}${PROJECT_BINARY_DIR}/no-system-files/hosts")
  set(envfile "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake")
  file(WRITE "${envfile}"
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${T_ENV}]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${envfile}")
endfunction()
