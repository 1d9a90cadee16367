// Hostile library file names and display names against library
// management: a file name that is not a bare ".fdb" name is refused with
// nothing made, removed or selected; a bare name, odd characters and all,
// makes, selects and removes exactly its own library; display names are
// stored as typed or refused with nothing left behind (a case of its own).

#include <algorithm>

#include "platform/text/Utf8.h"
#include "server/core/LibraryFolders.h"
#include "server/core/LibraryFileName.h"
#include "tests/probes/ProbeFixture.h"
#include "tests/probes/ProbeTable.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

// A library file name: a bare name ending in ".fdb" with a stem, not
// hidden, without folder separators, drive colons or control characters,
// no longer than a file name, and not the stem of a shared data folder.
// (Creating one also needs well-formed UTF-8: the DBS row holds the name.)
bool isBareLibraryName(const std::string& name) {
  if (name.size() <= 4 || name.size() > 255 || !name.ends_with(".fdb") || name.front() == '.') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  const std::string stem = name.substr(0, name.size() - 4);
  return stem != "styles" && stem != "scripts";
}

class LibraryNameProbe : public ProbeFixture {
 protected:
  void SetUp() override {
    ProbeFixture::SetUp();
    // New libraries get their data folders beside the prober's main one.
    allowChangesBelow(hosted() ? std::string(kAccount) + "/" : std::string("data/"));
    allowChangesBelow(hosted() ? std::string(kAccount) + "/" : std::string("db/"));
  }

  std::vector<data::Row> dbsRows() const {
    return query(proberLibraryDb(), "SELECT ID, DB_NAME, DB_FILE FROM DBS ORDER BY ID");
  }
  std::set<std::string> databaseFiles() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(proberLibraryDb().parent_path())) names.insert(e.path().filename());
    return names;
  }
  std::string dataRoot() const { return methods::DataDirRootOf(proberAccount()->folders().DataDbDir); }
  std::string dbsName(const std::string& file) const {
    for (const data::Row& row : dbsRows())
      if (text(row[2]) == file) return text(row[1]);
    return "(no row)";
  }
};

TEST_P(LibraryNameProbe, OnlyBareLibraryNamesAreUsed) {
  CaseCount count("library names");
  ASSERT_TRUE(callBool(*prober, "SetLibraryDB", {Arg::text("db.fdb")}));
  const std::vector<data::Row> dbsBefore = dbsRows();
  const std::set<std::string> filesBefore = databaseFiles();
  const methods::Folders foldersBefore = proberAccount()->folders();

  std::vector<Hostile> names;
  for (const Hostile& h : hostile()) {
    names.push_back(h);
    names.push_back({h.label + " .fdb", h.text + ".fdb", std::nullopt});
  }
  for (const char* own : {"db.fdb", "blank.fdb", "servlog.fdb", "users.fdb", "weblog.fdb"})
    names.push_back({own, own, std::nullopt});

  // Refused names change nothing; names that are not there are not removed.
  for (const Hostile& h : names) {
    const bool bare = isBareLibraryName(h.text);
    count.add("DeleteLibrary", 0);
    EXPECT_FALSE(callBool(*prober, "DeleteLibrary", {Arg::text(h.text)})) << caseName("DeleteLibrary", 0, h.label);
    count.add("RenameLibrary", 0);
    // No row has the name: nothing changes, and only text the DB_FILE
    // column cannot take fails.
    EXPECT_EQ(callBool(*prober, "RenameLibrary", {Arg::text(h.text), Arg::text("Renamed")}),
              text::isValidUtf8(h.text) && h.text.size() <= 255)
        << caseName("RenameLibrary", 0, h.label);
    count.add("SetLibraryDB", 0);
    // A name whose files would be the server's own is refused with the
    // reason.
    if (bare && methods::isReservedLibraryName(h.text)) {
      EXPECT_THROW(callBool(*prober, "SetLibraryDB", {Arg::text(h.text)}), rpc::RemoteError)
          << caseName("SetLibraryDB", 0, h.label);
      EXPECT_TRUE(proberAccount()->folders() == foldersBefore) << caseName("SetLibraryDB", 0, h.label);
      continue;
    }
    EXPECT_EQ(callBool(*prober, "SetLibraryDB", {Arg::text(h.text)}), bare) << caseName("SetLibraryDB", 0, h.label);
    if (bare) {
      EXPECT_EQ(proberAccount()->folders().DataDbDir, dataRoot() + h.text.substr(0, h.text.size() - 4) + "/");
      ASSERT_TRUE(callBool(*prober, "SetLibraryDB", {Arg::text("db.fdb")}));
    }
    EXPECT_TRUE(proberAccount()->folders() == foldersBefore) << caseName("SetLibraryDB", 0, h.label);
  }
  EXPECT_EQ(dbsRows(), dbsBefore);
  EXPECT_EQ(databaseFiles(), filesBefore);

  // Creating: bare names make their database, row and data folder, which
  // deleting removes again; other names make nothing.
  for (const Hostile& h : names) {
    if (filesBefore.contains(h.text)) continue;
    const bool bare = isBareLibraryName(h.text) && text::isValidUtf8(h.text);
    count.add("CreateNewLibrary", 1);
    const std::string display = "Probe " + h.label;
    const bool created = callBool(*prober, "CreateNewLibrary", {Arg::text(display), Arg::text(h.text)});
    const bool own = h.label == h.text;  // the program's own database names
    EXPECT_EQ(created, bare && !own) << caseName("CreateNewLibrary", 1, h.label);
    const std::string stem = h.text.size() > 4 ? h.text.substr(0, h.text.size() - 4) : h.text;
    if (!created) {
      EXPECT_EQ(dbsName(h.text), "(no row)") << h.label;
      EXPECT_FALSE(databaseFiles().contains(h.text)) << h.label;
      continue;
    }
    EXPECT_EQ(dbsName(h.text), display) << h.label;
    EXPECT_TRUE(fs::is_regular_file(proberLibraryDb().parent_path() / h.text)) << h.label;
    EXPECT_TRUE(fs::is_directory(dataRoot() + stem)) << h.label;
    count.add("DeleteLibrary", 0);
    EXPECT_TRUE(callBool(*prober, "DeleteLibrary", {Arg::text(h.text)})) << caseName("DeleteLibrary", 0, h.label);
    EXPECT_FALSE(fs::exists(dataRoot() + stem)) << h.label;
  }
  EXPECT_EQ(dbsRows(), dbsBefore);
  EXPECT_EQ(databaseFiles(), filesBefore);
  ASSERT_TRUE(callBool(*prober, "SetLibraryDB", {Arg::text("db.fdb")}));
  expectNothingElseChanged(false);
}

// Display names are values: stored as typed, or refused with nothing left
// behind (text the DBS column cannot hold). A case of its own, so that the
// two halves of the library probe run side by side.
TEST_P(LibraryNameProbe, DisplayNamesAreStoredAsTypedOrRefused) {
  CaseCount count("library display names");
  ASSERT_TRUE(callBool(*prober, "SetLibraryDB", {Arg::text("db.fdb")}));
  ASSERT_TRUE(callBool(*prober, "CreateNewLibrary", {Arg::text("Probe"), Arg::text("probe-r.fdb")}));
  int n = 0;
  for (const Hostile& h : hostile()) {
    const bool storable = text::isValidUtf8(h.text) && h.text.size() <= 100;
    const std::string file = "probe-n" + std::to_string(n++) + ".fdb";
    count.add("CreateNewLibrary", 0);
    const bool created = callBool(*prober, "CreateNewLibrary", {Arg::text(h.text), Arg::text(file)});
    if (h.text.find('\0') == std::string::npos) {
      EXPECT_EQ(created, storable) << caseName("CreateNewLibrary", 0, h.label);
    }
    if (created) {
      EXPECT_EQ(dbsName(file), h.text) << h.label;
    } else {
      EXPECT_EQ(dbsName(file), "(no row)") << h.label;
      EXPECT_FALSE(databaseFiles().contains(file)) << caseName("CreateNewLibrary", 0, h.label) << ": left behind";
    }
    count.add("RenameLibrary", 1);
    const std::string nameBefore = dbsName("probe-r.fdb");
    const bool renamed = callBool(*prober, "RenameLibrary", {Arg::text("probe-r.fdb"), Arg::text(h.text)});
    if (h.text.find('\0') == std::string::npos) {
      EXPECT_EQ(renamed, storable) << caseName("RenameLibrary", 1, h.label);
    }
    EXPECT_EQ(dbsName("probe-r.fdb"), renamed ? h.text : nameBefore) << caseName("RenameLibrary", 1, h.label);
  }
  ASSERT_TRUE(callBool(*prober, "SetLibraryDB", {Arg::text("db.fdb")}));
  expectNothingElseChanged(false);
}

INSTANTIATE_TEST_SUITE_P(Accounts, LibraryNameProbe, ::testing::Values(Prober::Main, Prober::Hosted), proberName);

}  // namespace
}  // namespace ostrel::test
