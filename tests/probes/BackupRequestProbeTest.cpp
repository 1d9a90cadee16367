// Hostile database and backup names against backup and restore requests:
// a name that is not a bare name of the account's folders is refused with
// nothing recorded, and the request file ends up holding exactly the
// sections and values of the requests that were accepted.

#include <climits>
#include <map>

#include "platform/text/IniFile.h"
#include "platform/text/Utf8.h"
#include "tests/probes/ProbeFixture.h"
#include "tests/probes/ProbeTable.h"

namespace ostrel::test {
namespace {

using rpc::Arg;

bool isPlain(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find("..") != std::string::npos) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  return name.size() <= 255 && text::isValidUtf8(name);
}
bool endsWith(const std::string& name, const char* extension) {
  return name.size() > 4 && name.ends_with(extension);
}
// A database a request may name: a plain library file name that a section
// of the request file can hold.
bool isRequestDatabase(const std::string& name) {
  return isPlain(name) && endsWith(name, ".fdb") && name.front() != '.' && name.size() <= 255 &&
         name.find_first_of("[]") == std::string::npos && name.back() != ' ' && name.front() != ' ';
}

// The request file's content, one line per key, each text cut short.
std::vector<std::string> describe(const std::map<std::string, std::map<std::string, std::string>>& sections) {
  std::vector<std::string> lines;
  for (const auto& [section, keys] : sections)
    for (const auto& [key, value] : keys)
      lines.push_back("[" + section.substr(0, 40) + "] " + key + "=" + value.substr(0, 40) + " (" +
                      std::to_string(section.size()) + "/" + std::to_string(value.size()) + ")");
  return lines;
}

class BackupRequestProbe : public ProbeFixture {};

TEST_P(BackupRequestProbe, OnlyBareNamesAreRequested) {
  CaseCount count("backup requests");
  // The request file, with the lock files of its writers and its runner.
  for (const char* file : {"ostrel_br.ini", "ostrel_br.lock", "ostrel_runner.lock"}) allowChangesBelow(file);
  const std::string prefix = hosted() ? std::string(kAccount) + "/" : std::string();
  std::map<std::string, std::map<std::string, std::string>> want;  // section -> key -> value

  std::vector<Hostile> names;
  for (const Hostile& h : hostile()) {
    names.push_back(h);
    names.push_back({h.label + " .fdb", h.text + ".fdb", std::nullopt});
  }
  for (const Hostile& h : names) {
    count.add("ScheduleBackupRestore", 1);
    // No result log appears, so even an accepted request answers False.
    EXPECT_FALSE(callBool(*prober, "ScheduleBackupRestore", {Arg::integer(0), Arg::text(h.text), Arg::text("")}))
        << caseName("ScheduleBackupRestore", 1, h.label);
    // Only a library that is there is backed up.
    const std::filesystem::path dbFolder = (hosted() ? folder.path() / kAccount : folder.path()) / "db";
    if (isRequestDatabase(h.text) && std::filesystem::is_regular_file(dbFolder / h.text)) {
      want[prefix + h.text]["Backup"] = "y";
      want[prefix + h.text]["ReportTo"] = "db.fdb";
    }

    count.add("ScheduleBackupRestore", 2);
    EXPECT_FALSE(callBool(*prober, "ScheduleBackupRestore", {Arg::integer(1), Arg::text("db.fdb"), Arg::text(h.text)}))
        << caseName("ScheduleBackupRestore", 2, h.label);
    // The probe's folder holds no backups: every restore names a missing
    // one and is refused.
    EXPECT_FALSE(callBool(*prober, "ScheduleBackupRestore", {Arg::integer(2), Arg::text(""), Arg::text(h.text)}))
        << caseName("ScheduleBackupRestore", 2, h.label);
  }
  // Kinds of request the runner does not know record nothing.
  for (const int what : {-1, 3, INT_MIN, INT_MAX}) {
    count.add("ScheduleBackupRestore", 0);
    EXPECT_EQ(callBool(*prober, "ScheduleBackupRestore", {Arg::integer(what), Arg::text("probe-w.fdb"), Arg::text("")}),
              what >= 2)
        << what;
  }

  const text::IniFile requests(folder.dir() + "ostrel_br.ini");
  std::map<std::string, std::map<std::string, std::string>> got;
  for (const std::string& section : requests.sectionNames())
    for (const text::IniEntry& e : requests.sectionValues(section)) got[section][e.key] = e.value;
  const std::vector<std::string> gotLines = describe(got), wantLines = describe(want);
  for (const std::string& line : gotLines)
    EXPECT_NE(std::find(wantLines.begin(), wantLines.end(), line), wantLines.end()) << "recorded, not accepted: " << line;
  for (const std::string& line : wantLines)
    EXPECT_NE(std::find(gotLines.begin(), gotLines.end(), line), gotLines.end()) << "accepted, not recorded: " << line;
  // The runner would carry the requests out at the next disconnect.
  std::filesystem::remove(folder.path() / "ostrel_br.ini");
  expectNothingElseChanged();
}

INSTANTIATE_TEST_SUITE_P(Accounts, BackupRequestProbe, ::testing::Values(Prober::Main, Prober::Hosted), proberName);

}  // namespace
}  // namespace ostrel::test
