# The link check's own tests: small AArch64 programs linked like the stub, judged by the check.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME scripts.CheckLink
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/scripts/check_link_test.py)
set_tests_properties(scripts.CheckLink PROPERTIES TIMEOUT 120)
