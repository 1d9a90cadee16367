#include "platform/text/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace ostrel::text {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string kSample =
    "; request file\r\n"
    "[db.fdb]\r\n"
    "Backup=y\r\n"
    "restore = n\r\n"
    "RestoreFrom=/lib/backup/db_20230101.fdb\r\n"
    "\r\n"
    "[DATA]\r\n"
    "DataRestore=n\r\n"
    "Count=  42 \r\n"
    "Flag=true\r\n"
    "Bad=12x\r\n"
    "not an entry\r\n"
    "[db.FDB]\r\n"
    "Backup=second section loses\r\n"
    "Extra=1\r\n";

class IniFileTest : public testing::Test {
 protected:
  void SetUp() override { writeFile(path, kSample); }
  TempDir dir;
  std::string path = dir.dir() + "ostrel_br.ini";
};

TEST_F(IniFileTest, ReadsIgnoringCaseFirstMatchWins) {
  const IniFile ini(path);
  EXPECT_EQ(ini.readString("DB.fdb", "BACKUP", "?"), "y");
  EXPECT_EQ(ini.readString("db.fdb", "Restore", "?"), " n");  // value kept byte for byte
  EXPECT_EQ(ini.readString("db.fdb", "Extra", "?"), "?");     // only the first section counts
  EXPECT_EQ(ini.readString("nope", "Backup", "dflt"), "dflt");
  EXPECT_EQ(ini.readString("data", "not an entry", "?"), "?");
  EXPECT_EQ(ini.readInteger("data", "count", 0), 42);
  EXPECT_EQ(ini.readInteger("data", "Bad", 7), 7);
  EXPECT_EQ(ini.readInteger("data", "missing", 7), 7);
  EXPECT_TRUE(ini.readBool("data", "Flag", false));
  EXPECT_TRUE(ini.readBool("data", "Count", false));
  EXPECT_FALSE(ini.readBool("data", "Bad", false));
  EXPECT_TRUE(ini.readBool("data", "Bad", true));
  EXPECT_TRUE(ini.sectionExists("data"));
  EXPECT_FALSE(ini.sectionExists("restore"));
  EXPECT_TRUE(ini.valueExists("DB.FDB", "restorefrom"));
  EXPECT_FALSE(ini.valueExists("db.fdb", "DataRestore"));
  EXPECT_EQ(ini.sectionNames(), (std::vector<std::string>{"db.fdb", "DATA"}));
  EXPECT_EQ(ini.sectionValues("Db.Fdb"), (std::vector<IniEntry>{{"Backup", "y"},
                                                                {"restore", " n"},
                                                                {"RestoreFrom", "/lib/backup/db_20230101.fdb"}}));
}

TEST_F(IniFileTest, ExactSectionNamesKeepSectionsThatDifferByCase) {
  IniFile ini(path, SectionCase::Exact);
  EXPECT_EQ(ini.sectionNames(), (std::vector<std::string>{"db.fdb", "DATA", "db.FDB"}));
  EXPECT_EQ(ini.readString("db.FDB", "backup", "?"), "second section loses");  // keys still ignore case
  EXPECT_EQ(ini.readString("DB.fdb", "Backup", "?"), "?");
  ASSERT_TRUE(ini.writeString("DB.fdb", "Backup", "y"));
  EXPECT_EQ(IniFile(path, SectionCase::Exact).readString("db.fdb", "Backup", "?"), "y");
  EXPECT_EQ(IniFile(path, SectionCase::Exact).readString("DB.fdb", "Backup", "?"), "y");
  EXPECT_EQ(IniFile(path, SectionCase::Exact).sectionNames().back(), "DB.fdb");
}

TEST_F(IniFileTest, MissingFileIsAnEmptyIni) {
  const IniFile ini(dir.dir() + "missing.ini");
  EXPECT_TRUE(ini.sectionNames().empty());
  EXPECT_EQ(ini.readString("a", "b", "dflt"), "dflt");
}

TEST_F(IniFileTest, WritesGoToDiskInPlaceKeepingOtherLines) {
  IniFile ini(path);
  ASSERT_TRUE(ini.writeString("DB.FDB", "BACKUP", "n"));           // in place, key spelling kept
  ASSERT_TRUE(ini.writeString("db.fdb", "Restore", "y"));          // blanks before '=' kept
  ASSERT_TRUE(ini.writeString("db.fdb", "DataRestore", "n"));      // new key before the blank line
  ASSERT_TRUE(ini.writeString("data", "RestoreFrom", "/r/x.zip"));  // new key at the end of a section
  ASSERT_TRUE(ini.writeString("db2.fdb", "Backup", "y"));          // new section at the end

  const std::string expected =
      "; request file\r\n"
      "[db.fdb]\r\n"
      "Backup=n\r\n"
      "restore =y\r\n"
      "RestoreFrom=/lib/backup/db_20230101.fdb\r\n"
      "DataRestore=n\r\n"
      "\r\n"
      "[DATA]\r\n"
      "DataRestore=n\r\n"
      "Count=  42 \r\n"
      "Flag=true\r\n"
      "Bad=12x\r\n"
      "not an entry\r\n"
      "RestoreFrom=/r/x.zip\r\n"
      "[db.FDB]\r\n"
      "Backup=second section loses\r\n"
      "Extra=1\r\n"
      "[db2.fdb]\r\n"
      "Backup=y\r\n";
  EXPECT_EQ(readFile(path), expected);
  EXPECT_EQ(IniFile(path).readString("db2.fdb", "backup", "?"), "y");
}

TEST_F(IniFileTest, EraseSectionAndDeleteKey) {
  IniFile ini(path);
  ASSERT_TRUE(ini.deleteKey("db.fdb", "backup"));  // from both sections of that name
  EXPECT_FALSE(ini.valueExists("db.fdb", "Backup"));
  ASSERT_TRUE(ini.eraseSection("data"));
  ASSERT_TRUE(ini.eraseSection("nothing"));

  const IniFile reread(path);
  EXPECT_EQ(reread.sectionNames(), (std::vector<std::string>{"db.fdb"}));
  EXPECT_FALSE(reread.valueExists("db.fdb", "backup"));
  EXPECT_EQ(readFile(path),
            "; request file\r\n[db.fdb]\r\nrestore = n\r\nRestoreFrom=/lib/backup/db_20230101.fdb\r\n\r\n"
            "[db.FDB]\r\nExtra=1\r\n");
}

TEST_F(IniFileTest, Utf16FileKeepsItsEncodingOnWrite) {
  // "[s]\r\nk=v\r\n" in UTF-16 LE with its byte order mark.
  const std::string utf16(
      "\xFF\xFE[\0s\0]\0\r\0\n\0k\0=\0v\0\r\0\n\0", 22);
  writeFile(path, utf16);
  IniFile ini(path);
  EXPECT_EQ(ini.readString("s", "k", ""), "v");
  ASSERT_TRUE(ini.writeString("s", "k", "w"));
  EXPECT_EQ(readFile(path), std::string("\xFF\xFE[\0s\0]\0\r\0\n\0k\0=\0w\0\r\0\n\0", 22));
}

TEST_F(IniFileTest, FailedWriteKeepsFileAndMemory) {
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  IniFile ini(path);
  EXPECT_FALSE(ini.writeString("db.fdb", "Backup", "n"));
  EXPECT_EQ(ini.readString("db.fdb", "Backup", "?"), "y");
  EXPECT_EQ(readFile(path), kSample);

  IniFile nowhere(dir.dir() + "no/such/folder/x.ini");
  EXPECT_FALSE(nowhere.writeString("a", "b", "c"));
  EXPECT_FALSE(nowhere.sectionExists("a"));
}

}  // namespace
}  // namespace ostrel::text
