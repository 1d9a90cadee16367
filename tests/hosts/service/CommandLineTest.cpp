#include "hosts/service/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::servicehost {
namespace {

TEST(CommandLine, ParsesTheSwitchesOfAServiceProgram) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    bool silent;
    std::string appDir;
    bool error;
  };
  const std::vector<Case> cases{
      {{}, Action::Run, false, "", false},
      {{"INSTALL"}, Action::Install, false, "", false},
      {{"install", "silent"}, Action::Install, true, "", false},
      {{"/INSTALL", "/SILENT"}, Action::Install, true, "", false},
      {{"-uninstall"}, Action::Uninstall, false, "", false},
      {{"--UNINSTALL", "SILENT"}, Action::Uninstall, true, "", false},
      {{"SILENT", "UNINSTALL"}, Action::Uninstall, true, "", false},
      {{"--app-dir", "/srv/vantry"}, Action::Run, false, "/srv/vantry/", false},
      {{"--app-dir", "/srv/vantry/"}, Action::Run, false, "/srv/vantry/", false},
      {{"--help"}, Action::Help, false, "", false},
      {{"--app-dir"}, Action::Run, false, "", true},
      {{"--app-dir", ""}, Action::Run, false, "", true},
      {{"INSTALL", "UNINSTALL"}, Action::Install, false, "", true},
      {{"START"}, Action::Run, false, "", true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(!line.error.empty(), c.error) << shown << " " << line.error;
    if (c.error) continue;
    EXPECT_EQ(line.action, c.action) << shown;
    EXPECT_EQ(line.silent, c.silent) << shown;
    EXPECT_EQ(line.appDir, c.appDir) << shown;
  }
}

}  // namespace
}  // namespace ostrel::servicehost
