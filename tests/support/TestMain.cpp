// GoogleTest main of every non-Qt test program: sets up the process's
// Firebird root before any test can touch the client library. The tests
// run without the caller's locale settings, as a service started by
// systemd does, so that nothing passes only thanks to a UTF-8 shell.

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/FirebirdServer.h"
#include "tests/support/TestFirebird.h"

int main(int argc, char** argv) {
  if (int code = 0; ostrel::test::runFirebirdKeeperIfAsked(code)) return code;
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE"}) ::unsetenv(name);
  testing::InitGoogleTest(&argc, argv);
  ostrel::test::initTestFirebird();
  return RUN_ALL_TESTS();
}
