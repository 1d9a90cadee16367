/*
 * Tests how backup requests are named and stored. Each request section is "account/file", or just
 * the file for the main account, and parses back to the same target; anything else is refused.
 * Database and backup names are checked before they may appear in a request. BackupRequestFile
 * keeps an INI-style file in a folder. It matches sections by exact case but keys without regard
 * to case, keeps sections and keys in the order first written, and keeps every change when several
 * processes write at once.
 */
#include "server/core/BackupRequests.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/ProcessesAtOnce.h"
#include "tests/support/TempDir.h"

namespace ostrel::methods {
namespace {

TEST(BackupRequestsTest, SectionNamesCarryTheAccountAndComeBackUnchanged) {
  // A target pairs an account id with a database file, and the empty id is the main account.
  const std::vector<RequestTarget> targets = {{"", "db.fdb"}, {"", "data"}, {"acme", "db3.fdb"}, {"acme", "data"}};
  for (const RequestTarget& target : targets) {
    const std::string section = RequestSectionName(target);
    EXPECT_EQ(ParseRequestSection(section), target) << section;
  }
  EXPECT_EQ(RequestSectionName({"", "db3.fdb"}), "db3.fdb");
  EXPECT_EQ(RequestSectionName({"acme", "db3.fdb"}), "acme/db3.fdb");

  // The parser refuses anything beyond a bare name under at most one account level. That covers
  // nesting, leading or trailing slashes, dot segments, a bracket that would end the INI header,
  // and a leading space.
  for (const char* foreign : {"", "a/b/c.fdb", "/db.fdb", "acme/", "../db.fdb", "acme/..", "x]y", " db.fdb"})
    EXPECT_FALSE(ParseRequestSection(foreign)) << foreign;
}

// A database name must be a bare name with a nonempty stem and a lowercase .fdb extension. Spaces
// are allowed; separators, drive prefixes, "..", a leading dot and brackets are not.
TEST(BackupRequestsTest, OnlyBareNamesPass) {
  for (const char* good : {"db.fdb", "db3.fdb", "my library.fdb", "servlog.fdb"})
    EXPECT_TRUE(IsRequestDatabaseName(good)) << good;
  for (const char* bad : {"", ".fdb", "db", "db.ini", "db3.FDB", ".hidden.fdb", "x/db.fdb", "..\\db.fdb", "a..b.fdb",
                          "C:db.fdb", "[db].fdb"})
    EXPECT_FALSE(IsRequestDatabaseName(bad)) << bad;

  // The empty backup name passes. The extension must be in the given list, so the same .zip name
  // that passes at 258 fails at 259 with only .fdb allowed. Embedded CR/LF are rejected as well.
  EXPECT_TRUE(IsRequestBackupName("", {".fdb"}));
  EXPECT_TRUE(IsRequestBackupName("db_20240305.fdb", {".fdb"}));
  EXPECT_TRUE(IsRequestBackupName("db_20240305.zip", {".fdb", ".zip"}));
  for (const char* bad : {"db_20240305.zip", "../db.fdb", "/etc/db.fdb", "sub/db.fdb", "C:\\db.fdb", "db\r\nx.fdb"})
    EXPECT_FALSE(IsRequestBackupName(bad, {".fdb"})) << bad;
}

// Sections that differ by case are different targets: account "Acme" never
// writes into the section of account "acme".
TEST(BackupRequestsTest, FileKeepsSectionsThatDifferByCaseApart) {
  test::TempDir dir;
  BackupRequestFile requests(dir.dir());
  EXPECT_FALSE(requests.exists());
  requests.write("acme/db.fdb", kRequestKeyBackup, kRequestFlagOn);
  requests.write("Acme/db.fdb", kRequestKeyBackup, kRequestFlagDone);
  // A second write to an existing section adds its key after Backup instead of opening a new
  // section.
  requests.write("acme/db.fdb", kRequestKeyRestoreFrom, "db_1.fdb");
  EXPECT_TRUE(requests.exists());
  EXPECT_EQ(requests.sections(), (std::vector<std::string>{"acme/db.fdb", "Acme/db.fdb"}));
  // The key is read as "backup" though the file holds "Backup", which shows that key lookup
  // ignores case. The On flag reads back as "y" and Done as "n".
  EXPECT_EQ(requests.read("acme/db.fdb", "backup"), "y");
  EXPECT_EQ(requests.read("Acme/db.fdb", "Backup"), "n");
  // An unknown section reads as the empty string rather than failing.
  EXPECT_EQ(requests.read("nosuch", "Backup"), "");
  EXPECT_EQ(test::readFile(requests.path()),
            "[acme/db.fdb]\r\nBackup=y\r\nRestoreFrom=db_1.fdb\r\n[Acme/db.fdb]\r\nBackup=n\r\n");
}

TEST(BackupRequestsTest, UnwritableFileThrows) {
  test::TempDir dir;
  // A directory where the file should be makes the write fail, and that failure surfaces as a
  // runtime_error instead of being dropped.
  std::filesystem::create_directory(dir.path() / "ostrel_br.ini");  // a folder in its place
  BackupRequestFile requests(dir.dir());
  EXPECT_THROW(requests.write("db.fdb", kRequestKeyBackup, kRequestFlagOn), std::runtime_error);
}

// Server processes sharing a program folder write the file at once: each
// change is made on the file as the others left it, and none is lost.
TEST(BackupRequestsTest, ProcessesWritingAtOnceKeepEveryChange) {
  // 4 processes write 40 sections each, every one twice, so 160 sections must end up all reading
  // "n". A lost update would show as a missing section or a leftover "y".
  constexpr int kProcesses = 4;
  constexpr int kSectionsEach = 40;
  test::TempDir dir;
  EXPECT_EQ(test::runProcessesAtOnce(kProcesses,
                                     [&](int p) {
                                       BackupRequestFile requests(dir.dir());
                                       for (int s = 0; s < kSectionsEach; ++s) {
                                         const std::string section =
                                             "p" + std::to_string(p) + "/db" + std::to_string(s) + ".fdb";
                                         requests.write(section, kRequestKeyBackup, kRequestFlagOn);
                                         requests.write(section, kRequestKeyBackup, kRequestFlagDone);
                                       }
                                       return true;
                                     }),
            0);

  const BackupRequestFile requests(dir.dir());
  const std::vector<std::string> sections = requests.sections();
  EXPECT_EQ(sections.size(), static_cast<std::size_t>(kProcesses * kSectionsEach));
  for (const std::string& section : sections) EXPECT_EQ(requests.read(section, kRequestKeyBackup), "n") << section;
}

}  // namespace
}  // namespace ostrel::methods
