# Fails when the daemon binary carries the test framework: the emulated
# chips it links are test support, their assertions are not.
file(STRINGS ${BINARY} hits REGEX "testing::internal|gtest_|GTEST_" LIMIT_COUNT 1)
if(hits)
  message(FATAL_ERROR "${BINARY} links the test framework: ${hits}")
endif()
message(STATUS "${BINARY} links no test framework")
