// Picture and single-file transfer in-process: which file each method
// reads or writes, what it refuses, and that a file being written is never
// handed out half written.

#include <sys/stat.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/rpc/Streams.h"
#include "tests/server/methods/ModuleFixture.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::MemorySource;

// The bytes of a download, or "<none>" when there was no stream.
std::string bytesOf(const rpc::StreamPtr& stream) { return stream ? rpc::readAll(*stream) : "<none>"; }

std::vector<std::string> listing(const stdfs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileMethodsTest : public ModuleFixture {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    module = newModule();
    const methods::Folders f = main().folders();
    data = f.DataDbDir;
    view = f.ViewFolder;
    styles = f.DataRootDir + "styles/";
    borrowers = module->graphicDir();
    items = module->coverImgDir();
  }

  bool upload(bool (methods::TServerMethods1::*method)(const std::string&, rpc::ByteSource*),
              const std::string& name, const std::string& content) {
    MemorySource source(content);
    return (module.get()->*method)(name, &source);
  }
  bool uploadData(const std::string& name, const std::string& content) {
    return upload(&methods::TServerMethods1::ExecUploadDataFile, name, content);
  }

  std::unique_ptr<methods::TServerMethods1> module;
  stdfs::path data, view, styles, borrowers, items;
};

TEST_F(FileMethodsTest, ExistenceTestsFindFilesByTheirLastComponentOnly) {
  writeFile(borrowers / "4711.jpg", "b");
  writeFile(items / "cover.jpg", "i");
  stdfs::create_directory(borrowers / "album");
  const struct {
    std::string name;
    bool borrower, item;
  } cases[] = {
      {"4711.jpg", true, false},
      {"C:\\pics\\4711.jpg", true, false},
      {"/home/me/4711.jpg", true, false},
      {"cover.jpg", false, true},
      {"", false, false},
      {"4711.jpg\\", false, false},
      {"album", false, false},
      {"missing.jpg", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(module->ExecBorrowerPictureExists(c.name), c.borrower) << c.name;
    EXPECT_EQ(module->ExecItemPictureExists(c.name), c.item) << c.name;
  }
}

TEST_F(FileMethodsTest, PictureUploadsWriteTheLastComponentAndNeverReplace) {
  using M = methods::TServerMethods1;
  EXPECT_TRUE(upload(&M::ExecUploadBorrowerPicture, "C:\\pics\\4711.jpg", "first"));
  EXPECT_EQ(readFile(borrowers / "4711.jpg"), "first");
  EXPECT_FALSE(upload(&M::ExecUploadBorrowerPicture, "C:\\pics\\4711.jpg", "second"));
  EXPECT_EQ(readFile(borrowers / "4711.jpg"), "first");

  EXPECT_TRUE(upload(&M::ExecUploadItemPicture, "a:b.jpg", "cover"));
  EXPECT_EQ(readFile(items / "b.jpg"), "cover");
  EXPECT_TRUE(upload(&M::ExecUploadItemPicture, "sub/x.jpg", "x"));
  EXPECT_EQ(readFile(items / "x.jpg"), "x");
  EXPECT_FALSE(upload(&M::ExecUploadItemPicture, "b.jpg", "again"));
  EXPECT_EQ(readFile(items / "b.jpg"), "cover");
  EXPECT_FALSE(module->ExecUploadItemPicture("absent.jpg", nullptr));
  EXPECT_FALSE(stdfs::exists(items / "absent.jpg"));
}

TEST_F(FileMethodsTest, DataUploadsCreateOrReplaceWholeFiles) {
  EXPECT_TRUE(uploadData("empty.txt", ""));
  EXPECT_TRUE(stdfs::is_regular_file(data / "empty.txt"));
  EXPECT_EQ(stdfs::file_size(data / "empty.txt"), 0u);

  const std::string block(2048, 'z');
  EXPECT_TRUE(uploadData("C:\\lists\\LIBRARY.lst", block));
  EXPECT_EQ(readFile(data / "LIBRARY.lst"), block);

  ::chmod((data / "LIBRARY.lst").c_str(), 0640);
  EXPECT_TRUE(uploadData("LIBRARY.lst", "short"));
  EXPECT_EQ(readFile(data / "LIBRARY.lst"), "short");
  EXPECT_EQ(stdfs::status(data / "LIBRARY.lst").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);

  EXPECT_TRUE(upload(&methods::TServerMethods1::ExecUploadTextFile, "LIBRARY.lst", "text"));
  EXPECT_EQ(readFile(data / "LIBRARY.lst"), "text");

  EXPECT_FALSE(module->ExecUploadDataFile("none.txt", nullptr));
  EXPECT_FALSE(module->ExecUploadDataFile("", nullptr));
  EXPECT_FALSE(stdfs::exists(data / "none.txt"));

  // A read-only file and a folder of that name stay as they are.
  ::chmod((data / "LIBRARY.lst").c_str(), 0444);
  EXPECT_FALSE(uploadData("LIBRARY.lst", "over read-only"));
  EXPECT_EQ(readFile(data / "LIBRARY.lst"), "text");
  stdfs::create_directory(data / "folder.txt");
  EXPECT_FALSE(uploadData("folder.txt", "x"));
  EXPECT_TRUE(stdfs::is_directory(data / "folder.txt"));
}

// The data folder holds the library's connection files beside the client's
// own files: an upload can replace the definition catalogues and any other
// file of the client's, but no connection file and no script of the
// server's, whatever the case of the name and also through a link.
TEST_F(FileMethodsTest, DataUploadsNeverReplaceTheServersOwnFiles) {
  const std::string planted = "[db.fdb]\r\nDatabase=/elsewhere/db.fdb\r\n";
  stdfs::create_symlink("db.ini", data / "harmless.txt");
  for (const std::string name : {"db.ini", "DB.INI", "Blank.ini", "servlog.ini", "db1.ini", "users.ini",
                                 "C:\\lib\\db.ini", "sub/db.ini", "backup.sh", "RESTORE.SH", "harmless.txt"}) {
    SCOPED_TRACE(name);
    const std::string before = readFile(data / "db.ini");
    EXPECT_FALSE(uploadData(name, planted));
    EXPECT_FALSE(upload(&methods::TServerMethods1::ExecUploadTextFile, name, planted));
    EXPECT_EQ(readFile(data / "db.ini"), before);
  }
  for (const char* name : {"db1.ini", "DB.INI", "backup.sh", "RESTORE.SH"})
    EXPECT_FALSE(stdfs::exists(data / name)) << name;

  for (const std::string name : {"reports.ini", "labels.ini", "Custview.INI", "stat.ini", "LIBRARY.lst", "notes.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(uploadData(name, "[General]\r\n"));
    EXPECT_EQ(readFile(data / name), "[General]\r\n");
  }
}

TEST_F(FileMethodsTest, ViewUploadsNeedAnExistingTableFolder) {
  stdfs::create_directory(view / "LIBRARY");
  MemorySource css("body{}");
  EXPECT_TRUE(module->ExecUploadViewFile("C:\\views\\style.css", "LIBRARY", &css));
  EXPECT_EQ(readFile(view / "LIBRARY" / "style.css"), "body{}");

  for (const char* table : {"BORROWERS", "", "..", "../..", "/tmp"}) {
    MemorySource other("x");
    EXPECT_FALSE(module->ExecUploadViewFile("style.css", table, &other)) << table;
  }
  EXPECT_FALSE(stdfs::exists(view / "BORROWERS"));
  EXPECT_FALSE(stdfs::exists(data / "style.css"));
  EXPECT_FALSE(stdfs::exists(view / "style.css"));
  EXPECT_FALSE(module->ExecUploadViewFile("", "LIBRARY", &css));
}

TEST_F(FileMethodsTest, SingleFolderDownloadsTakeTheWholeName) {
  writeFile(view / "LIBRARY" / "style.css", "css");
  writeFile(data / "zero.dat", "");
  writeFile(styles / "Blue.vsf", "skin");
  std::int64_t size = -1;

  EXPECT_EQ(bytesOf(module->ExecDownloadTextFile(size, "view\\LIBRARY\\style.css")), "css");
  EXPECT_EQ(size, 3);
  auto zero = module->ExecDownloadDataFile(size, "zero.dat");
  ASSERT_NE(zero, nullptr) << "an empty file is an empty stream, not none";
  EXPECT_EQ(size, 0);
  EXPECT_EQ(bytesOf(zero), "");
  EXPECT_EQ(bytesOf(module->ExecDownloadSkin(size, "Blue.vsf")), "skin");
  EXPECT_EQ(size, 4);

  for (const char* name : {"", "missing.txt", "view", "view\\LIBRARY\\"}) {
    size = -1;
    EXPECT_EQ(module->ExecDownloadDataFile(size, name), nullptr) << name;
    EXPECT_EQ(size, 0);
  }
  EXPECT_EQ(module->ExecDownloadSkin(size, "Blue"), nullptr);
  EXPECT_EQ(size, 0);
}

TEST_F(FileMethodsTest, PictureDownloadsSearchTheirChainOfFolders) {
  writeFile(borrowers / "both.jpg", "borrower");
  writeFile(items / "both.jpg", "item");
  writeFile(borrowers / "only-borrower.jpg", "only borrower");
  writeFile(data / "expimp" / "export.jpg", "export");
  writeFile(borrowers / "000123.jpg", "barcode");
  std::int64_t size = 0;

  const struct {
    std::string name;
    std::string item, borrower;
  } cases[] = {
      {"both.jpg", "item", "borrower"},
      {"C:\\somewhere\\both.jpg", "item", "borrower"},
      {"only-borrower.jpg", "only borrower", "only borrower"},
      {"expimp/export.jpg", "export", "export"},  // the name on its own, inside the data folder
      {"nowhere.jpg", "<none>", "<none>"},
      {"", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bytesOf(module->ExecDownloadItemPicture(size, c.name)), c.item) << c.name;
    EXPECT_EQ(bytesOf(module->ExecDownloadBorrowerPicture(size, c.name, "")), c.borrower) << c.name;
  }

  EXPECT_EQ(bytesOf(module->ExecDownloadBorrowerPicture(size, "", "000123")), "barcode");
  EXPECT_EQ(size, 7);
  EXPECT_EQ(bytesOf(module->ExecDownloadBorrowerPicture(size, "", "999")), "<none>");
  EXPECT_EQ(bytesOf(module->ExecDownloadBorrowerPicture(size, "nowhere.jpg", "000123")), "<none>")
      << "a file name that is found nowhere does not fall back to the barcode";
  EXPECT_EQ(size, 0);
}

// Names that lead out of a method's folder, by traversal, absolute path,
// NUL byte, or a link, give the failure result and touch nothing outside.
TEST_F(FileMethodsTest, NamesThatLeadOutAreRefusedByEveryMethod) {
  const stdfs::path outside = folder.path();  // the program folder, above every data folder
  writeFile(outside / "secret.txt", "secret");
  writeFile(outside / "secret.jpg", "secret");
  writeFile(outside / "secret.vsf", "secret");
  for (const stdfs::path& f : {borrowers, items, data, styles}) {
    stdfs::create_symlink(outside / "secret.jpg", f / "out.jpg");
    stdfs::create_symlink(outside / "secret.txt", f / "out.txt");
    stdfs::create_symlink(outside / "secret.vsf", f / "out.vsf");
    stdfs::create_symlink(outside, f / "up");
  }
  stdfs::create_symlink(outside, view / "UP");
  const std::string abs = (outside / "secret.txt").string();
  const std::string nul("x\0.txt", 6);

  using M = methods::TServerMethods1;
  std::int64_t size = 0;
  auto got = [&](const rpc::StreamPtr& stream) { return stream != nullptr || size != 0; };
  auto up = [&](bool (M::*method)(const std::string&, rpc::ByteSource*), const std::string& name) {
    return upload(method, name, "evil");
  };
  const std::vector<std::pair<std::string, std::function<bool()>>> calls = {
      {"text ../", [&] { return got(module->ExecDownloadTextFile(size, "../../secret.txt")); }},
      {"text ..\\", [&] { return got(module->ExecDownloadTextFile(size, "..\\..\\secret.txt")); }},
      {"text absolute", [&] { return got(module->ExecDownloadTextFile(size, abs)); }},
      {"text link", [&] { return got(module->ExecDownloadTextFile(size, "out.txt")); }},
      {"text link folder", [&] { return got(module->ExecDownloadTextFile(size, "up/secret.txt")); }},
      {"text NUL", [&] { return got(module->ExecDownloadTextFile(size, nul)); }},
      {"data ../", [&] { return got(module->ExecDownloadDataFile(size, "../../secret.txt")); }},
      {"data absolute", [&] { return got(module->ExecDownloadDataFile(size, abs)); }},
      {"skin ../", [&] { return got(module->ExecDownloadSkin(size, "../../secret.vsf")); }},
      {"skin link", [&] { return got(module->ExecDownloadSkin(size, "out.vsf")); }},
      {"item ../", [&] { return got(module->ExecDownloadItemPicture(size, "../../secret.jpg")); }},
      {"item absolute", [&] { return got(module->ExecDownloadItemPicture(size, (outside / "secret.jpg").string())); }},
      {"item link", [&] { return got(module->ExecDownloadItemPicture(size, "out.jpg")); }},
      {"item link folder", [&] { return got(module->ExecDownloadItemPicture(size, "up/secret.jpg")); }},
      {"borrower ../", [&] { return got(module->ExecDownloadBorrowerPicture(size, "../../secret.jpg", "")); }},
      {"borrower link", [&] { return got(module->ExecDownloadBorrowerPicture(size, "out.jpg", "")); }},
      {"barcode ../", [&] { return got(module->ExecDownloadBorrowerPicture(size, "", "../../../secret")); }},
      {"barcode NUL", [&] { return got(module->ExecDownloadBorrowerPicture(size, "", std::string("a\0", 2))); }},
      {"borrower exists link", [&] { return module->ExecBorrowerPictureExists("out.jpg"); }},
      {"item exists link", [&] { return module->ExecItemPictureExists("out.jpg"); }},
      {"borrower exists NUL", [&] { return module->ExecBorrowerPictureExists(std::string("out.jpg\0", 8)); }},
      {"upload borrower link", [&] { return up(&M::ExecUploadBorrowerPicture, "newdir\\up"); }},
      {"upload item dot-dot", [&] { return up(&M::ExecUploadItemPicture, "pics\\.."); }},
      {"upload data link", [&] { return up(&M::ExecUploadDataFile, "out.txt"); }},
      {"upload text link", [&] { return up(&M::ExecUploadTextFile, "C:\\out.txt"); }},
      {"upload data NUL", [&] { return up(&M::ExecUploadDataFile, nul); }},
      {"upload data not UTF-8", [&] { return up(&M::ExecUploadDataFile, "bad\xff.txt"); }},
      {"upload view table ../", [&] {
         MemorySource s("evil");
         return module->ExecUploadViewFile("secret.txt", "../../..", &s);
       }},
      {"upload view table link", [&] {
         MemorySource s("evil");
         return module->ExecUploadViewFile("secret.txt", "UP", &s);
       }},
  };
  for (const auto& [what, call] : calls) {
    size = 0;
    EXPECT_FALSE(call()) << what;
  }
  EXPECT_EQ(readFile(outside / "secret.txt"), "secret");
  EXPECT_EQ(readFile(outside / "secret.jpg"), "secret");
  EXPECT_FALSE(stdfs::exists(data / std::string("x")));
  EXPECT_EQ(listing(data), (std::vector<std::string>{"blank.ini", "cover_img", "db.ini", "db_img", "expimp",
                                                     "out.jpg", "out.txt", "out.vsf", "servlog.ini", "up", "view"}));
}

// A source that hands out `first`, then waits until released, then `rest`
// (or fails when `failAfterFirst`).
class GatedSource : public rpc::ByteSource {
 public:
  GatedSource(std::string first, std::string rest, bool failAfterFirst = false)
      : first_(std::move(first)), rest_(std::move(rest)), fail_(failAfterFirst) {}
  std::size_t read(char* data, std::size_t size) override {
    if (firstDone_ < first_.size()) {
      const std::size_t n = std::min(size, first_.size() - firstDone_);
      std::memcpy(data, first_.data() + firstDone_, n);
      firstDone_ += n;
      return n;
    }
    {
      std::unique_lock lock(mutex_);
      waiting_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    if (fail_) throw std::runtime_error("the client went away");
    const std::size_t n = std::min(size, rest_.size() - restDone_);
    std::memcpy(data, rest_.data() + restDone_, n);
    restDone_ += n;
    return n;
  }
  void awaitHalfway() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string first_, rest_;
  bool fail_;
  std::size_t firstDone_ = 0;
  std::size_t restDone_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false, released_ = false;
};

TEST_F(FileMethodsTest, AFileBeingWrittenIsNeverHandedOut) {
  const std::string oldList(300000, 'o');
  const std::string newList = std::string(200000, 'n') + std::string(200000, 'N');
  writeFile(data / "LIBRARY.lst", oldList);
  const auto before = listing(data);

  GatedSource writing(newList.substr(0, 200000), newList.substr(200000));
  bool replaced = false;
  std::thread writer([&] { replaced = module->ExecUploadDataFile("LIBRARY.lst", &writing); });
  writing.awaitHalfway();
  auto other = newModule();
  std::int64_t size = 0;
  EXPECT_EQ(bytesOf(other->ExecDownloadDataFile(size, "LIBRARY.lst")), oldList) << "half written";
  EXPECT_EQ(listing(data), before) << "the upload shows in the folder before it is complete";
  writing.release();
  writer.join();
  EXPECT_TRUE(replaced);
  EXPECT_EQ(bytesOf(other->ExecDownloadDataFile(size, "LIBRARY.lst")), newList);
  EXPECT_EQ(listing(data), before);
}

TEST_F(FileMethodsTest, AFailedUploadLeavesThePreviousContentWholeAndNothingElse) {
  writeFile(data / "LIBRARY.lst", "previous");
  const auto before = listing(data);
  GatedSource failing("partial", "", true);
  failing.release();
  EXPECT_FALSE(module->ExecUploadDataFile("LIBRARY.lst", &failing));
  EXPECT_EQ(readFile(data / "LIBRARY.lst"), "previous");
  EXPECT_EQ(listing(data), before);
}

TEST_F(FileMethodsTest, OfTwoUploadsOfOneNewPictureExactlyOneWins) {
  GatedSource slow("slow-", "upload");
  bool slowResult = true;
  std::thread first([&] { slowResult = module->ExecUploadBorrowerPicture("new.jpg", &slow); });
  slow.awaitHalfway();
  EXPECT_FALSE(module->ExecBorrowerPictureExists("new.jpg")) << "a picture shows before it is complete";
  auto other = newModule();
  MemorySource quick("quick");
  EXPECT_TRUE(other->ExecUploadBorrowerPicture("new.jpg", &quick));
  slow.release();
  first.join();
  EXPECT_FALSE(slowResult);
  EXPECT_EQ(readFile(borrowers / "new.jpg"), "quick");
  EXPECT_EQ(listing(borrowers), std::vector<std::string>{"new.jpg"});
}

}  // namespace
}  // namespace ostrel::test
