# Tests of the build's own tools: the link check (small AArch64 programs linked like the stub),
# the set-up script's handling of downloaded sources, and the end-to-end runner's firmware check.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
foreach(suite CheckLink:check_link_test Setup:setup_test E2eRunner:e2e_runner_test)
  string(REPLACE ":" ";" parts ${suite})
  list(GET parts 0 name)
  list(GET parts 1 file)
  add_test(NAME scripts.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/${file}.py)
  set_tests_properties(scripts.${name} PROPERTIES TIMEOUT 180)
endforeach()
