// GoogleTest main of the test programs that need Qt widgets: sets up the
// process's Firebird root, then one QApplication for every test.
//
// Without a display the offscreen platform is chosen before the
// QApplication exists, since it reads the platform once at creation; test
// discovery runs this program at build time, where no display is at hand.

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "tests/support/FirebirdServer.h"
#include "tests/support/TestFirebird.h"

int main(int argc, char** argv) {
  if (int code = 0; ostrel::test::runFirebirdKeeperIfAsked(code)) return code;
  if (std::getenv("QT_QPA_PLATFORM") == nullptr && std::getenv("DISPLAY") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  testing::InitGoogleTest(&argc, argv);
  ostrel::test::initTestFirebird();
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
