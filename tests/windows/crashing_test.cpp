// A test that crashes on purpose. It is not one of the tests: the crash test
// (crash_under_wine_test.py) runs it under Wine as ctest runs the others, to
// show that a crash ends its test at once and says why.
#include <gtest/gtest.h>

namespace {

TEST(Crash, ReadsThroughANullPointer) {
  volatile int* nowhere = nullptr;
  EXPECT_EQ(*nowhere, 0);
}

}  // namespace
