// GoogleTest main of every non-Qt test program: sets up the process's
// Firebird root before any test can touch the client library.

#include <gtest/gtest.h>

#include "tests/support/TestFirebird.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ostrel::test::initTestFirebird();
  return RUN_ALL_TESTS();
}
