// The tests' own main: the framework library carries the utilities' main,
// which a test program must not pull in.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
