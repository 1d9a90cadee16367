// The disk space client work may take: each account's quota on what its
// folders hold, and the free space kept for the server's own work. A
// refusal reaches the client with its reason and leaves nothing behind.

#include <sys/statvfs.h>

#include <filesystem>

#include "platform/rpc/Streams.h"
#include "server/core/AccountRegistry.h"
#include "server/core/DiskSpace.h"
#include "tests/server/methods/ModuleFixture.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * 1024;

// Bytes whose count is not known before they are read, as a client's
// stream that declares no size.
class UnsizedSource : public rpc::ByteSource {
 public:
  explicit UnsizedSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t read(char* data, std::size_t size) override { return bytes_.read(data, size); }

 private:
  rpc::MemorySource bytes_;
};

class DiskSpaceTest : public ModuleFixture {
 protected:
  void TearDown() override {
    methods::resetDiskSpace();
    ModuleFixture::TearDown();
  }

  // The text of the refusal, or "taken" / "failed" for the call's result.
  template <typename Call>
  static std::string outcome(Call call) {
    try {
      return call() ? "taken" : "failed";
    } catch (const methods::DiskSpaceRefused& e) {
      return e.what();
    }
  }
  static bool mentions(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // Every temporary file an upload may leave below `folder`.
  static std::vector<std::string> leftovers(const stdfs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : stdfs::recursive_directory_iterator(folder))
      if (e.path().filename().string().starts_with(".ostrel-")) found.push_back(e.path().string());
    return found;
  }
};

TEST_F(DiskSpaceTest, AnAccountsUploadsStopAtItsQuotaWhileAnotherAccountKeepsItsOwn) {
  auto module = newModule();
  ASSERT_TRUE(module->ExecCreateUser("acme"));
  auto acme = methods::OpenAccount("acme");
  auto acmeModule = newModule(acme);
  const std::uint64_t mainBefore = methods::measureAccountUsage(main().folders());
  const std::uint64_t acmeBefore = methods::measureAccountUsage(acme->folders());
  // Each account counts its own folders only.
  {
    rpc::MemorySource bytes(std::string(300 * kKiB, 'm'));
    ASSERT_TRUE(module->ExecUploadDataFile("measured.dat", &bytes));
  }
  EXPECT_EQ(methods::measureAccountUsage(main().folders()), mainBefore + 300 * kKiB);
  EXPECT_EQ(methods::measureAccountUsage(acme->folders()), acmeBefore);
  stdfs::remove(main().folders().DataDbDir + "measured.dat");
  methods::resetDiskSpace();  // forget the usage counted since the measurement

  methods::setDiskLimits({.accountQuotaBytes = std::max(mainBefore, acmeBefore) + kMiB, .reserveBytes = 0});
  const std::string data = main().folders().DataDbDir;
  const struct {
    const char* what;
    std::function<bool()> call;
    const char* outcome;  // "taken", or a part of the refusal
  } steps[] = {
      {"half the quota", [&] { rpc::MemorySource s(std::string(512 * kKiB, 'a'));
                               return module->ExecUploadDataFile("a.dat", &s); }, "taken"},
      {"a file of known size beyond it", [&] { rpc::MemorySource s(std::string(768 * kKiB, 'b'));
                                               return module->ExecUploadDataFile("b.dat", &s); }, "quota"},
      {"a stream of unknown size beyond it", [&] { UnsizedSource s(std::string(768 * kKiB, 'c'));
                                                   return module->ExecUploadBorrowerPicture("c.jpg", &s); }, "quota"},
      {"a report beyond it", [&] { UnsizedSource s(std::string(768 * kKiB, 'r'));
                                   return module->ExecUploadReport("Big", "d", "Cat", &s); }, "quota"},
      {"what is left", [&] { rpc::MemorySource s(std::string(256 * kKiB, 'd'));
                             return module->ExecUploadDataFile("d.dat", &s); }, "taken"},
      {"another account", [&] { rpc::MemorySource s(std::string(768 * kKiB, 'e'));
                                return acmeModule->ExecUploadDataFile("e.dat", &s); }, "taken"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string got = outcome(step.call);
    EXPECT_TRUE(mentions(got, step.outcome)) << got;
  }
  EXPECT_TRUE(stdfs::exists(data + "a.dat"));
  EXPECT_TRUE(stdfs::exists(data + "d.dat"));
  EXPECT_FALSE(stdfs::exists(data + "b.dat"));
  EXPECT_FALSE(stdfs::exists(module->graphicDir() + "c.jpg"));
  EXPECT_FALSE(stdfs::exists(data + "Big.rpt"));
  EXPECT_FALSE(stdfs::exists(data + "reports.ini"));
  EXPECT_EQ(leftovers(folder.path()), std::vector<std::string>{});
}

TEST_F(DiskSpaceTest, WorkThatWouldTakeTheReserveIsRefusedWithItsReason) {
  auto module = newModule();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(folder.dir().c_str(), &st), 0);
  const std::uint64_t freeBytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // More than is free is kept for the server.
  methods::setDiskLimits({.accountQuotaBytes = 0, .reserveBytes = freeBytes + 1024 * kMiB});

  UnsizedSource big(std::string(kMiB, 'b'));
  const std::string refusal = outcome([&] { return module->ExecUploadDataFile("big.dat", &big); });
  EXPECT_TRUE(mentions(refusal, "nearly full")) << refusal;
  const std::string library = outcome([&] { return module->CreateNewLibrary("Branch", "db7.fdb"); });
  EXPECT_TRUE(mentions(library, "nearly full")) << library;
  EXPECT_FALSE(stdfs::exists(main().folders().DbFilesDir + "db7.fdb"));
  EXPECT_TRUE(query(folder.libraryDb(), "SELECT DB_FILE FROM DBS WHERE DB_FILE = 'db7.fdb'").empty());
  EXPECT_EQ(leftovers(folder.path()), std::vector<std::string>{});

  // With room again, the same work is taken.
  methods::setDiskLimits({.accountQuotaBytes = 0, .reserveBytes = 0});
  EXPECT_EQ(outcome([&] { return module->CreateNewLibrary("Branch", "db7.fdb"); }), "taken");
}

}  // namespace
}  // namespace ostrel::test
