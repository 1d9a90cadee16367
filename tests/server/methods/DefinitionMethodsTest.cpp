// Report and label files with their catalogue entries, view and statistic
// texts, names that would leave the data folder or break the catalogue,
// and several sessions (of one process or of several) writing one catalogue
// at once.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "platform/rpc/Streams.h"
#include "platform/text/IniFile.h"
#include "server/methods/DefinitionCatalogue.h"
#include "tests/server/methods/ModuleFixture.h"
#include "tests/support/ProcessesAtOnce.h"

namespace ostrel::test {
namespace {

namespace stdfs = std::filesystem;

// A stream that fails after handing out some bytes.
class BrokenSource : public rpc::ByteSource {
 public:
  // The first call fills up to 100 bytes with 'x' and every later call throws. An upload therefore
  // receives part of a body and then fails.
  std::size_t read(char* data, std::size_t size) override {
    if (sent_) throw std::runtime_error("connection lost");
    sent_ = true;
    const std::size_t n = std::min<std::size_t>(size, 100);
    std::fill(data, data + n, 'x');
    return n;
  }

 private:
  bool sent_ = false;
};

// Report and label methods share their behaviour; each test runs for both.
struct Kind {
  // The catalogue .ini file in the data folder that lists this kind's entries by category.
  const char* catalogue;
  // Appended to the name to form the stored file's name, e.g. "Loans" becomes "Loans.rpt".
  const char* extension;
  // Pointers to members let one test body call either ExecUploadReport/ExecDeleteReport or
  // ExecUploadLabel/ExecDeleteLabel.
  bool (methods::TServerMethods1::*upload)(const std::string&, const std::string&, const std::string&,
                                           rpc::ByteSource*);
  bool (methods::TServerMethods1::*remove)(const std::string&, const std::string&);
};
const Kind kKinds[] = {
    {"reports.ini", ".rpt", &methods::TServerMethods1::ExecUploadReport, &methods::TServerMethods1::ExecDeleteReport},
    {"labels.ini", ".lab", &methods::TServerMethods1::ExecUploadLabel, &methods::TServerMethods1::ExecDeleteLabel},
};

class DefinitionMethodsTest : public ModuleFixture {
 protected:
  void SetUp() override {
    // The base fixture's SetUp runs first, so the main account's folders exist before DataDbDir is
    // read.
    ModuleFixture::SetUp();
    module = newModule();
    data = main().folders().DataDbDir;
    // Snapshot of the data folder after setup; added() subtracts it, so tests see only the files
    // they caused.
    before = files();
  }

  bool upload(const Kind& k, const std::string& name, const std::string& desc, const std::string& category,
              const std::string& bytes) {
    rpc::MemorySource source(bytes);
    // The source lives only for this call, so the upload must consume the stream before it
    // returns.
    return (module.get()->*k.upload)(name, desc, category, &source);
  }
  bool remove(const Kind& k, const std::string& name, const std::string& category) {
    return (module.get()->*k.remove)(name, category);
  }
  std::string entry(const std::string& catalogue, const std::string& section, const std::string& key) {
    return text::IniFile(data + catalogue).readString(section, key, "<none>");
  }
  bool exists(const std::string& name) { return stdfs::exists(data + name); }
  // Every file of the data folder's top level.
  std::set<std::string> files() {
    std::set<std::string> names;
    // Only top-level regular files count, so anything written into subfolders or outside the data
    // folder goes unseen here.
    for (const auto& e : stdfs::directory_iterator(data))
      if (e.is_regular_file()) names.insert(e.path().filename().string());
    return names;
  }

  // The files a test added to the data folder.
  std::set<std::string> added() {
    std::set<std::string> now = files();
    for (const auto& name : before) now.erase(name);
    return now;
  }

  std::unique_ptr<methods::TServerMethods1> module;
  std::string data;
  std::set<std::string> before;
};

TEST_F(DefinitionMethodsTest, UploadStoresTheFileAndItsEntryPerCategory) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.catalogue);
    // The same name in two categories gives two catalogue entries but one file; the second
    // upload's bytes replace the first.
    EXPECT_TRUE(upload(k, "Loans", "Open loans", "Circulation", "first"));
    EXPECT_TRUE(upload(k, "Loans", "Loans by day", "Daily", std::string(1024, 'b')));
    EXPECT_EQ(entry(k.catalogue, "Circulation", "Loans"), "Open loans");
    EXPECT_EQ(entry(k.catalogue, "Daily", "Loans"), "Loans by day");
    EXPECT_EQ(readFile(data + "Loans" + k.extension), std::string(1024, 'b'));
    // Empty and large files arrive whole.
    EXPECT_TRUE(upload(k, "Empty", "", "Misc", ""));
    EXPECT_EQ(readFile(data + "Empty" + k.extension), "");
    std::string big(300000, '\0');
    // The byte pattern cycles through every value, NUL included, so truncation or text-mode
    // handling would show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    EXPECT_TRUE(upload(k, "Big", "", "Misc", big));
    EXPECT_EQ(readFile(data + "Big" + k.extension), big);
  }
}

// A null stream or an empty name returns false before anything is written: not even the catalogue
// file is created.
TEST_F(DefinitionMethodsTest, NoStreamOrNoNameStoresNothing) {
  for (const Kind& k : kKinds) {
    EXPECT_FALSE((module.get()->*k.upload)("Loans", "d", "c", nullptr));
    EXPECT_FALSE(upload(k, "", "d", "c", "bytes"));
    EXPECT_FALSE(exists(k.catalogue));
    EXPECT_FALSE(remove(k, "", "c"));
  }
  EXPECT_FALSE(exists("Loans.rpt"));
}

TEST_F(DefinitionMethodsTest, DeleteRemovesExactlyWhatTheUploadStored) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.catalogue);
    ASSERT_TRUE(upload(k, "Loans", "plain", "Cat", "plain"));
    // The dotted name checks that the extension is appended to the full name, so deleting
    // "Loans.2023" cannot touch "Loans.rpt".
    ASSERT_TRUE(upload(k, "Loans.2023", "dotted", "Cat", "dotted"));
    EXPECT_TRUE(remove(k, "Loans.2023", "Cat"));
    EXPECT_FALSE(exists(std::string("Loans.2023") + k.extension));
    EXPECT_EQ(readFile(data + "Loans" + k.extension), "plain");  // the other report stays
    EXPECT_EQ(entry(k.catalogue, "Cat", "Loans.2023"), "<none>");
    EXPECT_EQ(entry(k.catalogue, "Cat", "Loans"), "plain");
    // A name never uploaded, or in another category: still True.
    EXPECT_TRUE(remove(k, "Never", "Cat"));
    // Deleting from a category that lacks the name returns true and leaves the entry and file of
    // category Cat alone.
    EXPECT_TRUE(remove(k, "Loans", "Other"));
    EXPECT_EQ(entry(k.catalogue, "Cat", "Loans"), "plain");
  }
}

TEST_F(DefinitionMethodsTest, NamesThatLeaveTheFolderOrBreakTheCatalogueAreRefused) {
  const TempDir outside("defs-outside");
  const std::vector<std::string> names = {
      "..", "../escape", "a/../../escape", "sub/report", "sub\\report", "/tmp/abs", outside.dir() + "abs",
      std::string("nul\0byte", 8), "two\r\nlines", "key=value", "[Section]", ";comment", "#comment",
      " padded", "padded ", std::string(300, 'n'),
  };
  for (const Kind& k : kKinds) {
    for (const std::string& name : names) {
      // The trace is cut to 40 characters so that the 300-character name stays readable.
      SCOPED_TRACE(name.substr(0, 40));
      EXPECT_FALSE(upload(k, name, "d", "Cat", "bytes"));
      EXPECT_FALSE(remove(k, name, "Cat"));
    }
    // Categories that would break the file's sections.
    for (const std::string& category : {std::string("a]b"), std::string("x\ny"), std::string(" lead")})
      EXPECT_FALSE(upload(k, "Fine", "d", category, "bytes"));
    // A description too long for a catalogue.
    EXPECT_FALSE(upload(k, "Fine", std::string(methods::kMaxCatalogueValueBytes + 1, 'd'), "Cat", "bytes"));
  }
  // Nothing was added to the data folder, and the directory outside it stays empty.
  EXPECT_EQ(added(), std::set<std::string>{});
  EXPECT_TRUE(stdfs::is_empty(outside.path()));
  EXPECT_FALSE(stdfs::exists(data + "../escape.rpt"));
}

TEST_F(DefinitionMethodsTest, AFailedUploadKeepsTheFileThatWasThere) {
  const Kind& k = kKinds[0];
  ASSERT_TRUE(upload(k, "Loans", "v1", "Cat", "version 1"));
  BrokenSource broken;
  // The stream throws after 100 bytes, yet the method reports the failure as false rather than
  // letting the exception escape.
  EXPECT_FALSE(module->ExecUploadReport("Loans", "v2", "Cat", &broken));
  EXPECT_EQ(readFile(data + "Loans.rpt"), "version 1");
  EXPECT_EQ(entry(k.catalogue, "Cat", "Loans"), "v1");  // nor does its entry change
  // Only the first upload's file and catalogue exist, so the partial body left no temporary file
  // behind.
  EXPECT_EQ(added(), (std::set<std::string>{"Loans.rpt", "reports.ini"}));  // no temporary left
}

// A stream of zero bytes that never ends.
class EndlessSource : public rpc::ByteSource {
 public:
  // Every call fills the whole buffer and never returns 0, so only a size limit inside the upload
  // can end it.
  std::size_t read(char* data, std::size_t size) override {
    std::fill(data, data + size, '\0');
    return size;
  }
};

TEST_F(DefinitionMethodsTest, AFileOverTheLimitWritesNeitherFileNorEntry) {
  EndlessSource endless;
  // The upload returns false and leaves neither a file nor a catalogue entry, which added()
  // confirms.
  EXPECT_FALSE(module->ExecUploadReport("Huge", "too big", "Cat", &endless));
  EXPECT_EQ(added(), std::set<std::string>{});
}

// Catalogue keys compare without regard to ASCII case: so do the files.
// Each case runs from a data folder holding `files` and `catalogue`.
TEST_F(DefinitionMethodsTest, ANameStandsForOneEntryAndOneFileWhateverItsCase) {
  struct Step {
    // For an upload the description is "d " + name, so the stored file and entry show which
    // spelling wrote last.
    char op;  // 'u' upload (bytes = the name), 'd' delete
    const char* name;
    const char* category;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
    const char* catalogue;
    std::vector<Step> steps;
    std::set<std::string> filesAfter;
    const char* catalogueAfter;
  };
  // Worked example: "Loans" then "loans" in C leaves one file, Loans.rpt, holding "loans", and one
  // entry keyed Loans whose value is "d loans". The first spelling is kept for both key and file
  // name, while bytes and description come from the later call. Case folding covers ASCII only, so
  // É and é stay apart.
  const Case cases[] = {
      {"a second spelling replaces the first", {}, "",
       {{'u', "Loans", "C"}, {'u', "loans", "C"}}, {"Loans.rpt=loans"}, "[C]\r\nLoans=d loans\r\n"},
      {"a delete in any spelling removes entry and file", {}, "",
       {{'u', "Loans", "C"}, {'d', "LOANS", "C"}}, {}, "[C]\r\n"},
      {"another category's entry takes the stored spelling", {}, "",
       {{'u', "Loans", "C"}, {'u', "LOANS", "D"}}, {"Loans.rpt=LOANS"},
       "[C]\r\nLoans=d Loans\r\n[D]\r\nLoans=d LOANS\r\n"},
      {"an entry without its file keeps its spelling", {}, "[C]\r\nLoans=old\r\n",
       {{'u', "LOANS", "C"}}, {"Loans.rpt=LOANS"}, "[C]\r\nLoans=d LOANS\r\n"},
      {"an orphan spelling left by an older server goes", {{"Loans.rpt", "old"}, {"loans.rpt", "orphan"}},
       "[C]\r\nLoans=old\r\n", {{'u', "LOANS", "C"}}, {"Loans.rpt=LOANS"}, "[C]\r\nLoans=d LOANS\r\n"},
      {"a delete removes every spelling", {{"Loans.rpt", "old"}, {"loans.rpt", "orphan"}},
       "[C]\r\nLoans=old\r\n", {{'d', "loans", "C"}}, {}, "[C]\r\n"},
      {"names that differ beyond ASCII case stay apart", {}, "",
       {{'u', "\xc3\x89tat", "C"}, {'u', "\xc3\xa9tat", "C"}}, {"\xc3\x89tat.rpt=\xc3\x89tat", "\xc3\xa9tat.rpt=\xc3\xa9tat"},
       "[C]\r\n\xc3\x89tat=d \xc3\x89tat\r\n\xc3\xa9tat=d \xc3\xa9tat\r\n"},
      {"a TAB inside a name is kept", {}, "", {{'u', "Loans\tdaily", "C"}}, {"Loans\tdaily.rpt=Loans\tdaily"},
       "[C]\r\nLoans\tdaily=d Loans\tdaily\r\n"},
  };
  const Kind& k = kKinds[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left by the previous case, the catalogue included, are removed, so each case starts
    // from the folder as SetUp found it.
    for (const std::string& name : added()) stdfs::remove(data + name);
    for (const auto& [name, bytes] : c.files) writeFile(data + name, bytes);
    // An empty catalogue string means the case starts with no catalogue file.
    if (*c.catalogue != '\0') writeFile(data + k.catalogue, c.catalogue);
    for (const Step& step : c.steps) {
      if (step.op == 'u') {
        EXPECT_TRUE(upload(k, step.name, std::string("d ") + step.name, step.category, step.name)) << step.name;
      } else {
        EXPECT_TRUE(remove(k, step.name, step.category)) << step.name;
      }
    }
    std::set<std::string> stored;
    for (const std::string& name : added())
      if (name != k.catalogue) stored.insert(name + "=" + readFile(data + name));
    EXPECT_EQ(stored, c.filesAfter);
    EXPECT_EQ(readFile(data + k.catalogue), c.catalogueAfter);
  }
}

TEST_F(DefinitionMethodsTest, ViewsAndStatisticsStoreTheirSqlText) {
  // The SQL holds ';', quotes and comment markers; the assertions below show the text is stored
  // and read back unchanged.
  const std::string sql = "SELECT COUNT(*) FROM LOAN WHERE NOTES = 'a;b' -- \"quoted\" /* c */";
  EXPECT_TRUE(module->ExecUploadStat(sql, "Open loans", "Circulation"));
  EXPECT_TRUE(module->ExecUploadCustView("SELECT * FROM LIBRARY", "All items", "Catalogue"));
  EXPECT_EQ(entry("stat.ini", "Circulation", "Open loans"), sql);
  EXPECT_EQ(entry("custview.ini", "Catalogue", "All items"), "SELECT * FROM LIBRARY");
  // A second upload of the name replaces the text; a 64 KB text is kept whole.
  const std::string longSql = "SELECT '" + std::string(64 * 1024, 'x') + "' FROM RDB$DATABASE";
  EXPECT_TRUE(module->ExecUploadStat(longSql, "Open loans", "Circulation"));
  EXPECT_EQ(entry("stat.ini", "Circulation", "Open loans"), longSql);
  // Names and categories the catalogue cannot hold are refused.
  EXPECT_FALSE(module->ExecUploadStat(sql, "", "Circulation"));
  EXPECT_FALSE(module->ExecUploadStat(sql, "a=b", "Circulation"));
  EXPECT_FALSE(module->ExecUploadCustView(sql, "View", "x]y"));
}

// Every value reads back as sent; a plain single-line value is stored as
// it is, and no two values are stored alike.
TEST(CatalogueValueTest, EveryValueReadsBackAsSentAndPlainOnesAreStoredAsTheyAre) {
  // Values holding CR or LF, or beginning with a backslash, are stored as a leading backslash
  // followed by the value with '\\', CR and LF escaped. Any other value, even one ending in a
  // backslash, is stored unchanged. The stored form never holds a line break, decoding gives back
  // the value, and the set proves no two values share a stored form.
  const struct {
    std::string value, stored;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"C:\\new", "C:\\new"},  // a backslash inside a single line is kept
      {"a\\nb", "a\\nb"},      // backslash and "n" on one line
      {"a\nb", "\\a\\nb"},     // a real line break
      {"a\r\nb\r", "\\a\\r\\nb\\r"},
      {"C:\\new\nline", "\\C:\\\\new\\nline"},
      {"\\leading", "\\\\\\leading"},  // begins like an encoded value
      {"\\", "\\\\\\"},
      {"trailing\\", "trailing\\"},
      {"\\n", "\\\\\\n"},
  };
  std::set<std::string> stored;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(methods::encodeCatalogueValue(c.value), c.stored);
    EXPECT_EQ(methods::decodeCatalogueValue(c.stored), c.value);
    EXPECT_EQ(c.stored.find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(stored.insert(c.stored).second) << "stored like another value";
  }
}

TEST_F(DefinitionMethodsTest, AMultiLineValueStaysOneEntryAndSingleLineValuesStayAsSent) {
  // The text mixes CRLF, a bare LF, a trailing lone CR and a backslash, so every escape path is
  // used.
  const std::string multi = "SELECT *\r\nFROM LOAN -- open ones\nWHERE PATH = 'C:\\new'\r";
  ASSERT_TRUE(module->ExecUploadStat(multi, "Multi", "S"));
  ASSERT_TRUE(module->ExecUploadStat("SELECT 'C:\\new'", "After", "S"));
  ASSERT_TRUE(upload(kKinds[0], "Rep", "line one\nline two", "R", "x"));

  // Exactly two entries in the section show the multi-line text did not spill into extra lines or
  // keys.
  const auto entries = text::IniFile(data + "stat.ini").sectionValues("S");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "Multi");
  EXPECT_EQ(methods::decodeCatalogueValue(entries[0].value), multi);
  // A single-line value is stored and read back raw, with no decoding needed.
  EXPECT_EQ(entries[1], (text::IniEntry{"After", "SELECT 'C:\\new'"}));
  EXPECT_EQ(methods::decodeCatalogueValue(entry("reports.ini", "R", "Rep")), "line one\nline two");
  // The file holds exactly two entry lines below its header.
  EXPECT_EQ(readFile(data + "stat.ini"),
            "[S]\r\nMulti=\\SELECT *\\r\\nFROM LOAN -- open ones\\nWHERE PATH = 'C:\\\\new'\\r\r\n"
            "After=SELECT 'C:\\new'\r\n");
}

TEST_F(DefinitionMethodsTest, ACatalogueThatCannotBeWrittenFailsTheTextUploadButNotTheFile) {
  // Both catalogues are made read-only after they are written.
  writeFile(data + "stat.ini", "[S]\r\nOld=1\r\n");
  writeFile(data + "reports.ini", "");
  ::chmod((data + "stat.ini").c_str(), 0444);
  ::chmod((data + "reports.ini").c_str(), 0444);
  // A text upload whose catalogue cannot be written throws std::runtime_error and leaves the old
  // content in place.
  EXPECT_THROW(module->ExecUploadStat("SELECT 1", "New", "S"), std::runtime_error);
  EXPECT_EQ(readFile(data + "stat.ini"), "[S]\r\nOld=1\r\n");
  // The report upload still returns true and stores its file even though reports.ini is read-only.
  EXPECT_TRUE(upload(kKinds[0], "Loans", "d", "Cat", "bytes"));
  EXPECT_EQ(readFile(data + "Loans.rpt"), "bytes");
}

TEST_F(DefinitionMethodsTest, SessionsWritingOneCatalogueAtOnceLoseNoEntry) {
  constexpr int kSessions = 8;
  constexpr int kEntries = 40;
  std::vector<std::thread> threads;
  std::atomic<int> refused{0};
  for (int s = 0; s < kSessions; ++s) {
    // Each thread uses its own module as a separate session. Odd entries go to stat.ini and even
    // ones are reports, spread over categories C0 to C2, so both catalogues see concurrent
    // writers.
    threads.emplace_back([&, s] {
      auto session = newModule();
      for (int e = 0; e < kEntries; ++e) {
        const std::string name = "s" + std::to_string(s) + "e" + std::to_string(e);
        const std::string category = "C" + std::to_string(e % 3);
        bool ok = e % 2 ? session->ExecUploadStat("SELECT " + name, name, category)
                        : session->ExecUploadReport(name, "d " + name, category,
                                                    std::make_unique<rpc::MemorySource>(name).get());
        if (!ok) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  // No upload may fail, and each of the 320 entries must be found afterwards with its own value; a
  // lost concurrent write shows up as "<lost>".
  EXPECT_EQ(refused, 0);
  const text::IniFile stats(data + "stat.ini");
  const text::IniFile reports(data + "reports.ini");
  for (int s = 0; s < kSessions; ++s) {
    for (int e = 0; e < kEntries; ++e) {
      const std::string name = "s" + std::to_string(s) + "e" + std::to_string(e);
      const std::string category = "C" + std::to_string(e % 3);
      if (e % 2) {
        EXPECT_EQ(stats.readString(category, name, "<lost>"), "SELECT " + name);
      } else {
        EXPECT_EQ(reports.readString(category, name, "<lost>"), "d " + name);
        EXPECT_EQ(readFile(data + name + ".rpt"), name);
      }
    }
  }
  // The 160 stat entries fall into exactly three categories, C0, C1 and C2.
  EXPECT_EQ(stats.sectionNames().size(), 3u);
}

// Server processes that share the data folder write and remove entries of
// one catalogue at once: each change is made on the file as the others
// left it.
TEST(DefinitionCatalogueTest, ProcessesChangingOneCatalogueAtOnceKeepEveryChange) {
  constexpr int kProcesses = 4;
  constexpr int kEntriesEach = 30;
  TempDir dir;
  const std::string catalogue = dir.dir() + "custview.ini";
  // Each process writes its entry to Views and to Gone, then removes it from Gone, and returns
  // false on the first step that fails. The test expects runProcessesAtOnce to give 0.
  EXPECT_EQ(runProcessesAtOnce(kProcesses,
                                     [&](int p) {
                                       for (int e = 0; e < kEntriesEach; ++e) {
                                         const std::string name = "p" + std::to_string(p) + "e" + std::to_string(e);
                                         if (methods::writeCatalogueEntry(catalogue, "Views", name, "v") !=
                                                 methods::CatalogueWrite::Written ||
                                             methods::writeCatalogueEntry(catalogue, "Gone", name, "v") !=
                                                 methods::CatalogueWrite::Written ||
                                             !methods::removeCatalogueEntry(catalogue, "Gone", name))
                                           return false;
                                       }
                                       return true;
                                     }),
            0);
  const text::IniFile ini(catalogue);
  // Every process's Views entry survives (4 × 30 = 120), and every Gone entry is removed again, so
  // no change was lost to another writer.
  EXPECT_EQ(ini.sectionValues("Views").size(), static_cast<std::size_t>(kProcesses * kEntriesEach));
  EXPECT_EQ(ini.sectionValues("Gone").size(), 0u);
}

}  // namespace
}  // namespace ostrel::test
