// The driver tests' runner: a Verifier violation fails the test that caused it.
#include <gtest/gtest.h>

#include "driver/testbed/kernel/kernel.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  zk::SetViolationHandler([](const std::string& what) { ADD_FAILURE() << "verifier: " << what; });
  return RUN_ALL_TESTS();
}
