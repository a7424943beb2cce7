// Test entry: runs a registered child when asked to ("--child <name>"),
// otherwise GoogleTest.
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "test_support.h"

int main(int argc, char** argv) {
  auto args = zelk::platform::init_process(argc, argv);
  int child_status = zelk::test::dispatch_child(args);
  if (child_status >= 0) zelk::platform::exit_process(child_status);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
