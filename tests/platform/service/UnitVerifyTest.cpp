// The unit files as systemd itself reads them: `systemd-analyze verify`
// loads a unit file from a folder without a running systemd and checks its
// settings and that its program can be run; `systemd-analyze security
// --offline=true` rates its sandbox.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/service/ProcessRunner.h"
#include "platform/service/UnitFile.h"
#include "tests/support/TempDir.h"

namespace ostrel::service {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

bool haveSystemdAnalyze() { return runProcess({"systemd-analyze", "--version"}).exitCode == 0; }

#define REQUIRE_SYSTEMD_ANALYZE()                                                                            \
  if (!haveSystemdAnalyze())                                                                                 \
  GTEST_SKIP() << "systemd-analyze cannot run here (Debian package systemd; scripts/setup.sh installs it)"

// A program folder at `parent`/`name` holding a runnable `ostrel`; the
// unit for it in `parent`/units/. Returns the unit file.
fs::path writeUnit(const fs::path& parent, const std::string& unit) {
  fs::create_directories(parent / "units");
  const fs::path file = parent / "units" / kUnitFileName;
  writeFile(file, unit);
  return file;
}

fs::path makeProgram(const fs::path& parent, const std::string& name) {
  const fs::path folder = parent / name;
  fs::create_directories(folder);
  fs::copy_file("/bin/true", folder / "ostrel", fs::copy_options::overwrite_existing);
  return folder / "ostrel";
}

ProcessResult verify(const fs::path& unit) { return runProcess({"systemd-analyze", "verify", unit.string()}); }

// How a unit wrote such a path before: quoted with C escapes, '$' doubled.
std::string cEscapedWord(const std::string& path) {
  std::string word = "\"";
  for (char c : path) {
    switch (c) {
      case '"': word += "\\\""; break;
      case '\\': word += "\\\\"; break;
      case '\t': word += "\\t"; break;
      case '\n': word += "\\n"; break;
      case '$': word += "$$"; break;
      case '%': word += "%%"; break;
      default: word += c;
    }
  }
  return word + "\"";
}

TEST(UnitVerifyTest, SystemdRunsEveryPathTheUnitWritesAndRefusesTheOthers) {
  REQUIRE_SYSTEMD_ANALYZE();
  struct Case {
    std::string folder;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"plain", true},
      {"my library", true},
      {"100%", true},
      {"cost$5", true},
      {"${HOME}", true},
      {"$HOME", true},
      {"trailing ", true},
      {"a ; b", true},
      {"hash#x", true},
      {"\xC3\xA9t\xC3\xA9", true},  // UTF-8
      {"it's", false},
      {"say \"hi\"", false},
      {"back\\slash", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"\xE9t\xE9", false},  // Latin-1, not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    TempDir parent{"ostrel-unit-verify"};
    const fs::path program = makeProgram(parent.path(), c.folder);
    const std::string problem = unitPathProblem(program.string());
    if (c.accepted) {
      EXPECT_EQ(problem, "");
      const ProcessResult result = verify(writeUnit(parent.path(), unitText(program.string(), "ostrel")));
      EXPECT_EQ(result.exitCode, 0) << result.output;
      EXPECT_EQ(result.output, "");
    } else {
      EXPECT_NE(problem, "");
      // systemd would not take it in any form: the unit would never start.
      std::string unit = unitText("/opt/vantry/ostrel", "ostrel");
      unit.replace(unit.find("/opt/vantry/ostrel"), std::string("/opt/vantry/ostrel").size(),
                   cEscapedWord(program.string()));
      const ProcessResult result = verify(writeUnit(parent.path(), unit));
      EXPECT_NE(result.exitCode, 0) << result.output;
    }
  }
}

// The overall exposure systemd-analyze gives the unit, from "... for
// LibServer.service: 1.9 OK"; a negative value when it cannot be read.
double exposure(const std::string& output) {
  const std::string key = std::string("Overall exposure level for ") + kUnitFileName + ": ";
  const auto at = output.find(key);
  if (at == std::string::npos) return -1;
  return std::strtod(output.c_str() + at + key.size(), nullptr);
}

TEST(UnitVerifyTest, TheSandboxRatesAsWellProtected) {
  REQUIRE_SYSTEMD_ANALYZE();
  TempDir parent{"ostrel-unit-security"};
  const fs::path unit = writeUnit(parent.path(), unitText("/opt/vantry/ostrel", "ostrel"));
  const ProcessResult result =
      runProcess({"systemd-analyze", "security", "--offline=true", "--no-pager", unit.string()});
  const double level = exposure(result.output);
  ASSERT_GE(level, 0) << result.output;
  // systemd calls 0 to 2.0 "OK" (a running root service without a sandbox
  // rates 9.6, "UNSAFE").
  EXPECT_LE(level, 2.0) << result.output;
}

}  // namespace
}  // namespace ostrel::service
