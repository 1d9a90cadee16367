// Zipped bundles and the skin list in-process: what each bundle holds and
// in which order, when it is built again, and that concurrent callers only
// ever get whole archives. Archives are read back with libzip.

#include <sys/time.h>
#include <zip.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/rpc/Streams.h"
#include "platform/zip/ZipArchive.h"
#include "tests/server/methods/ModuleFixture.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

using Stream = rpc::StreamPtr (methods::TServerMethods1::*)(std::int64_t&);
using M = methods::TServerMethods1;

// What entries() gathers for each archive entry. Content comes from zip::readZipEntry, and method
// and time come from zip_stat. Flags come from the central-directory scan, and are 0xFFFF when
// that scan found no entry of the name.
struct EntryInfo {
  std::string content;
  std::uint16_t flags = 0;       // general-purpose bit flags of the central directory
  std::uint16_t method = 0;      // compression method
  // This is libzip's mtime for the entry, which ZIP stores in DOS form at two-second resolution.
  // That is why the comparison with the file's own time allows 2 seconds.
  std::time_t modified = 0;
};

// Reads a little-endian 16-bit value. Each byte is cast to unsigned char first, so a byte of 0x80
// or more cannot sign-extend into the high bits. For example, bytes 0x34, 0x12 give 0x1234.
std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
// Two 16-bit halves, the lower one first, so bytes 78 56 34 12 give 0x12345678.
std::uint32_t le32(const std::string& b, std::size_t at) { return le16(b, at) | std::uint32_t(le16(b, at + 2)) << 16; }

// The general-purpose flags of each entry, from the central directory.
std::map<std::string, std::uint16_t> centralFlags(const std::string& archive) {
  std::map<std::string, std::uint16_t> flags;
  // The last end-of-central-directory signature in the bytes is taken as the end record. Without
  // one the map stays empty, so every entry later gets flags 0xFFFF.
  const std::size_t end = archive.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos) return flags;
  // In the end record, offset 16 holds where the central directory starts and offset 10 holds the
  // total number of entries.
  std::size_t at = le32(archive, end + 16);
  for (unsigned i = 0; i < le16(archive, end + 10); ++i) {
    // A central header is 46 bytes before the name. The name length is at 28, the extra-field
    // length at 30, the comment length at 32 and the flags at 8. The step skips header, name,
    // extra field and comment to reach the next header.
    const std::uint16_t nameLength = le16(archive, at + 28);
    flags[archive.substr(at + 46, nameLength)] = le16(archive, at + 8);
    at += 46 + nameLength + le16(archive, at + 30) + le16(archive, at + 32);
  }
  return flags;
}

// Each test gets one module made in SetUp and the folders the server reports. temp keeps the
// copies of archive bytes that libzip opens, and reads numbers them so no read overwrites another.
class BundleMethodsTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    module = newModule();
    const methods::Folders f = main().folders();
    app = f.AppDir;
    data = f.DataDbDir;
    scripts = f.DataRootDir + "scripts/";
    styles = f.DataRootDir + "styles/";
    view = f.ViewFolder;
  }

  // Calls a bundle method; the archive bytes, or "<none>" (then size is 0).
  std::string bundle(Stream method, M* on = nullptr) {
    // size starts at -1, so a method that never sets it fails the check below. With no stream it
    // must be 0; otherwise it must equal the number of bytes read.
    std::int64_t size = -1;
    // on lets a test call through another module, for example a fresh one, to show that a kept
    // bundle is shared between modules.
    rpc::StreamPtr stream = ((on ? on : module.get())->*method)(size);
    if (!stream) {
      EXPECT_EQ(size, 0);
      return "<none>";
    }
    std::string bytes = rpc::readAll(*stream);
    EXPECT_EQ(size, static_cast<std::int64_t>(bytes.size()));
    return bytes;
  }

  // Entry names in archive order with what libzip reads of each.
  std::vector<std::pair<std::string, EntryInfo>> entries(const std::string& bytes) {
    // libzip opens by path, so the bytes go to a file first. ZIP_CHECKCONS makes zip_open check
    // consistency, so a torn archive yields null and the "not a whole archive" failure.
    const stdfs::path file = temp.path() / ("read-" + std::to_string(++reads) + ".zip");
    writeFile(file, bytes);
    const auto flags = centralFlags(bytes);
    std::vector<std::pair<std::string, EntryInfo>> result;
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    EXPECT_NE(archive, nullptr) << "not a whole archive";
    if (archive == nullptr) return result;
    // Entry order is the order zipEntryNames gives. If zip_stat fails, method and modified stay 0.
    for (const std::string& name : zip::zipEntryNames(file)) {
      EntryInfo info;
      info.content = zip::readZipEntry(file, name);
      zip_stat_t st;
      if (zip_stat(archive, name.c_str(), 0, &st) == 0) {
        info.method = st.comp_method;
        info.modified = st.mtime;
      }
      info.flags = flags.count(name) ? flags.at(name) : 0xFFFF;
      result.emplace_back(name, info);
    }
    zip_discard(archive);
    return result;
  }
  std::vector<std::string> names(const std::string& bytes) {
    std::vector<std::string> n;
    for (const auto& [name, info] : entries(bytes)) n.push_back(name);
    return n;
  }

  // These four .lst files are the fixed part of the drop-down list bundle; removing one of them
  // makes that bundle give no stream.
  void writeListFiles() {
    for (const char* t : {"LIBRARY", "LIBRARY_NEW", "BORROWERS", "BORROWERS_NEW"})
      writeFile(data / (std::string(t) + ".lst"), std::string(t) + " list");
  }
  // These four .ini files are the fixed part of the definition bundle, and likewise it gives no
  // stream without any one of them.
  void writeDefinitionFiles() {
    for (const char* f : {"custview.ini", "labels.ini", "reports.ini", "stat.ini"}) writeFile(data / f, f);
  }

  std::unique_ptr<M> module;
  stdfs::path app, data, scripts, styles, view;
  TempDir temp;
  int reads = 0;
};

// The first call deflates both files, with the sub-folder path written with '/', and keeps the
// archive as scripts.zip in the app folder. A later edit to a.js does not reach the bytes, even
// through a new module.
TEST_F(BundleMethodsTest, ScriptsAreZippedOnceAndThenSentUnchanged) {
  writeFile(scripts / "a.js", "alert(1);");
  writeFile(scripts / "sub" / "b.js", std::string(20000, 'b'));
  const std::string first = bundle(&M::ExecDownloadScriptFiles);
  const auto read = entries(first);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].first, "a.js");
  EXPECT_EQ(read[1].first, "sub/b.js");
  EXPECT_EQ(read[1].second.content, std::string(20000, 'b'));
  for (const auto& [name, info] : read) EXPECT_EQ(info.method, ZIP_CM_DEFLATE) << name;
  EXPECT_EQ(readFile(app / "scripts.zip"), first);

  writeFile(scripts / "a.js", "changed");
  EXPECT_EQ(bundle(&M::ExecDownloadScriptFiles, newModule().get()), first);
}

TEST_F(BundleMethodsTest, FolderBundlesWithoutTheirFolderGiveNothingAndLeaveNothing) {
  stdfs::remove_all(scripts);
  stdfs::remove_all(view);
  // The listing before the calls; both listings are sorted because directory_iterator has no fixed
  // order.
  const auto appBefore = stdfs::directory_iterator(app);
  std::vector<std::string> before;
  for (const auto& e : appBefore) before.push_back(e.path().filename().string());
  EXPECT_EQ(bundle(&M::ExecDownloadScriptFiles), "<none>");
  EXPECT_EQ(bundle(&M::ExecDownloadViewFiles), "<none>");
  std::vector<std::string> after;
  for (const auto& e : stdfs::directory_iterator(app)) after.push_back(e.path().filename().string());
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, before);
  EXPECT_FALSE(stdfs::exists(data / "view.zip"));
}

// An existing but empty scripts folder still yields an archive with no entries, and that archive
// is kept on disk.
TEST_F(BundleMethodsTest, AnEmptyFolderGivesAnEmptyArchiveThatIsKept) {
  const std::string bytes = bundle(&M::ExecDownloadScriptFiles);
  ASSERT_NE(bytes, "<none>");
  EXPECT_TRUE(names(bytes).empty());
  EXPECT_TRUE(stdfs::exists(app / "scripts.zip"));
}

// Like the scripts, the view bundle is built once: a changed file and a new sub-folder leave its
// bytes as they were.
TEST_F(BundleMethodsTest, TheViewBundleKeepsItsFirstBuild) {
  writeFile(view / "LIBRARY" / "style.css", "old");
  const std::string first = bundle(&M::ExecDownloadViewFiles);
  EXPECT_EQ(names(first), std::vector<std::string>{"LIBRARY/style.css"});
  writeFile(view / "LIBRARY" / "style.css", "new");
  writeFile(view / "BORROWERS" / "list.css", "added");
  EXPECT_EQ(bundle(&M::ExecDownloadViewFiles), first);
}

TEST_F(BundleMethodsTest, TheDropDownListBundleHoldsTheListsThenEachMaskInTurn) {
  writeListFiles();
  writeFile(data / "LIBRARY_title.txt", "titles");
  writeFile(data / "LIBRARY_NEW_title.txt", "new titles");
  writeFile(data / "BORROWERS_class.TXT", "classes");  // masks ignore ASCII case
  writeFile(data / "LIBRARY.lst.bak", "not matched");
  writeFile(data / "db_img" / "LIBRARY_in_sub.txt", "not from sub-folders");
  stdfs::create_directory(data / "LIBRARY_folder.txt");
  const std::string bytes = bundle(&M::ExecDownloadDropdownListFiles);
  // LIBRARY_NEW_title.txt matches the masks of LIBRARY and of LIBRARY_NEW;
  // it is stored once, where the first mask takes it.
  EXPECT_EQ(names(bytes), (std::vector<std::string>{"LIBRARY.lst", "LIBRARY_NEW.lst", "BORROWERS.lst",
                                                    "BORROWERS_NEW.lst", "LIBRARY_NEW_title.txt",
                                                    "LIBRARY_title.txt", "BORROWERS_class.TXT"}));
  // Index 5 is LIBRARY_title.txt, and its content must be that file's own, not the one of
  // LIBRARY_NEW_title.txt.
  EXPECT_EQ(entries(bytes)[5].second.content, "titles");

  writeFile(data / "LIBRARY.lst", "edited");
  EXPECT_EQ(entries(bundle(&M::ExecDownloadDropdownListFiles))[0].second.content, "edited")
      << "built anew on every call";
}

// Both bundles are built once while complete, then each loses one fixed file. Afterwards neither a
// stream nor the earlier zip in the data folder may remain.
TEST_F(BundleMethodsTest, AMissingFixedFileGivesNoStreamAndNoStaleBundle) {
  writeListFiles();
  writeDefinitionFiles();
  ASSERT_NE(bundle(&M::ExecDownloadDropdownListFiles), "<none>");
  ASSERT_NE(bundle(&M::ExecDownloadReportFiles), "<none>");
  stdfs::remove(data / "BORROWERS_NEW.lst");
  stdfs::remove(data / "stat.ini");
  EXPECT_EQ(bundle(&M::ExecDownloadDropdownListFiles), "<none>");
  EXPECT_EQ(bundle(&M::ExecDownloadReportFiles), "<none>");
  EXPECT_FALSE(stdfs::exists(data / "ddlists.zip"));
  EXPECT_FALSE(stdfs::exists(data / "reports.zip"));
}

TEST_F(BundleMethodsTest, TheDefinitionBundleHoldsIniFilesThenReportsPicturesLabelsForms) {
  writeDefinitionFiles();
  writeFile(data / "b.rpt", "report b");
  writeFile(data / "a.rpt", "report a");
  writeFile(data / "Übersicht.rpt", "umlaut");
  writeFile(data / "logo.jpg", "picture");
  writeFile(data / "db_img" / "4711.jpg", "borrower picture");
  writeFile(data / "spine.lab", "label");
  writeFile(data / "entry.frm", "form");
  // a.rpt is dated 40 days back with utimes, so the entry's time can be told apart from the time
  // of the build.
  const std::time_t when = std::time(nullptr) - 40 * 24 * 3600;
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::utimes((data / "a.rpt").c_str(), times), 0);

  const auto read = entries(bundle(&M::ExecDownloadReportFiles));
  std::vector<std::string> order;
  for (const auto& [name, info] : read) order.push_back(name);
  // Reports sort by their bytes, and Ü starts with the UTF-8 byte 0xC3, which comes after every
  // ASCII letter. db_img/4711.jpg is not taken, only logo.jpg from the data folder itself.
  EXPECT_EQ(order, (std::vector<std::string>{"custview.ini", "labels.ini", "reports.ini", "stat.ini", "a.rpt",
                                             "b.rpt", "Übersicht.rpt", "logo.jpg", "spine.lab", "entry.frm"}));
  for (const auto& [name, info] : read) {
    EXPECT_EQ(info.method, ZIP_CM_DEFLATE) << name;
    // Bit 11 says the name is UTF-8; libzip sets it where the name is not
    // plain ASCII (which reads the same in either encoding).
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
    EXPECT_EQ((info.flags & 0x800) != 0, !ascii) << name;
  }
  ASSERT_EQ(read.size(), 10u);
  EXPECT_EQ(read[6].second.content, "umlaut");
  // read[4] is a.rpt, the fifth name in the order checked above.
  EXPECT_LE(std::abs(static_cast<long long>(read[4].second.modified - when)), 2) << "the file's own time";
}

// Six threads, each with its own module, make four calls each to the report and script bundles.
// Every result must open as a consistent archive, and every script bundle must equal the first
// one.
TEST_F(BundleMethodsTest, ConcurrentCallersGetWholeArchivesOnly) {
  writeDefinitionFiles();
  for (int i = 0; i < 40; ++i) writeFile(data / ("r" + std::to_string(i) + ".rpt"), std::string(5000 + i, 'r'));
  for (int i = 0; i < 40; ++i) writeFile(scripts / ("s" + std::to_string(i) + ".js"), std::string(5000 + i, 's'));

  constexpr int kThreads = 6;
  constexpr int kCalls = 4;
  std::vector<std::vector<std::string>> reports(kThreads), scriptBundles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = newModule();
      for (int i = 0; i < kCalls; ++i) {
        std::int64_t size = 0;
        auto r = own->ExecDownloadReportFiles(size);
        reports[t].push_back(r ? rpc::readAll(*r) : "<none>");
        auto s = own->ExecDownloadScriptFiles(size);
        scriptBundles[t].push_back(s ? rpc::readAll(*s) : "<none>");
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kCalls; ++i) {
      const auto read = entries(reports[t][i]);
      // 44 entries are the 4 .ini files and the 40 reports. Names sort as strings (r0, r1, r10 …
      // r39, r4, … r9), so r9.rpt is last and holds 5009 bytes.
      ASSERT_EQ(read.size(), 44u) << "thread " << t << " call " << i;
      EXPECT_EQ(read[43].second.content, std::string(5000 + 9, 'r'));  // r9.rpt sorts last
      EXPECT_EQ(scriptBundles[t][i], scriptBundles[0][0]) << "the kept bundle was built twice";
    }
  }
  EXPECT_EQ(names(scriptBundles[0][0]).size(), 40u);
}

// Only .vsf files count, with the extension matched in any case, and a folder named Folder.vsf is
// skipped. Ab and Äb are left out while Öko is kept, so the length is counted in characters, not
// UTF-8 bytes. A missing or empty styles folder gives an empty list.
TEST_F(BundleMethodsTest, TheSkinListNamesSkinsOfMoreThanTwoCharacters) {
  for (const char* skin : {"Blue.vsf", "Ab.vsf", "Carbon Dark.vsf", "Äb.vsf", "Öko.VSF", "readme.txt"})
    writeFile(styles / skin, "skin");
  stdfs::create_directory(styles / "Folder.vsf");
  EXPECT_EQ(module->GetSkinList(), "Blue\r\nCarbon Dark\r\nÖko\r\n");
  stdfs::remove_all(styles);
  EXPECT_EQ(module->GetSkinList(), "");
  stdfs::create_directory(styles);
  EXPECT_EQ(module->GetSkinList(), "");
}

}  // namespace
}  // namespace ostrel::test
