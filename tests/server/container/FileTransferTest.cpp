// Files over TCP as a client program sees them: uploads and downloads with
// the size out-parameter, bundles read back with libzip, hosted accounts
// kept apart, large files streamed through flat memory, and the same
// methods through ostrel-call.

#include <sys/wait.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "platform/zip/ZipArchive.h"
#include "tests/server/container/ContainerFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

// Finds the line that starts with `key` and a colon, and lets stol skip the padding and stop at
// the unit: "VmRSS:   12345 kB" gives 12345. Returns -1 when no line has the key.
long statusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// Starts a new peak of the resident set (VmHWM) from the current size.
bool resetPeakMemory() {
  // The flush pushes the write through now, so the stream state reports a failed open or write
  // before the caller relies on a reset peak.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Fills 8 bytes per draw, so a tail shorter than 8 stays zero: a size of 20 fills bytes 0 to 15
// and leaves 16 to 19 as '\0'. The same seed always gives the same bytes.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = random();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

class FileTransferTest : public ContainerFixture {
 protected:
  void SetUp() override {
    ContainerFixture::SetUp();
    // Read only after the base SetUp has set the program folder and the data folders that
    // MainAccount() reports.
    data = main().DataDbDir;
  }
  static methods::Folders main() { return methods::MainAccount()->folders(); }

  // Logs in as the admin with the "L" prefix. An empty password falls back to the main admin's
  // password, and `account` is passed as the login's uniqueId.
  std::unique_ptr<rpc::Client> admin(const std::string& account = {}, const std::string& password = {}) {
    return connect("L" + ContainerFixture::admin(), password.empty() ? adminPass() : password, account);
  }

  fs::path data;
  TempDir local{"file-transfer-client"};
};

TEST_F(FileTransferTest, UploadsDownloadsAndBundlesReachTheClient) {
  start();
  auto client = admin();
  EXPECT_TRUE(client->call("ExecUploadDataFile", {Arg::text("C:\\lists\\LIBRARY.lst"), Arg::bytes("list")})
                  .result.asBoolean());
  EXPECT_TRUE(client->call("ExecUploadBorrowerPicture", {Arg::text("4711.jpg"), Arg::bytes("jpeg")})
                  .result.asBoolean());
  // A second upload under a name that already exists is refused, not written over.
  EXPECT_FALSE(client->call("ExecUploadBorrowerPicture", {Arg::text("4711.jpg"), Arg::bytes("again")})
                   .result.asBoolean());
  EXPECT_FALSE(client->call("ExecUploadItemPicture", {Arg::text("none.jpg"), Arg::stream(nullptr)})
                   .result.asBoolean());
  EXPECT_TRUE(client->call("ExecBorrowerPictureExists", {Arg::text("4711.jpg")}).result.asBoolean());

  // The upload named a full client path, yet the bare file name finds it: only the name decides
  // where the file lands.
  rpc::CallResult got = client->call("ExecDownloadDataFile", {Arg::text("LIBRARY.lst")});
  ASSERT_TRUE(got.hasStream);
  EXPECT_EQ(got.result.asStream() ? rpc::readAll(*got.result.asStream()) : "", "list");
  ASSERT_EQ(got.outs.size(), 1u);
  // The out-parameter carries the byte count, 4 for "list".
  EXPECT_EQ(got.outs[0].asInt64(), 4);

  // The borrower's picture is found by the number alone, 4711, without the ".jpg".
  got = client->call("ExecDownloadBorrowerPicture", {Arg::text(""), Arg::text("4711")});
  EXPECT_EQ(got.outs[0].asInt64(), 4);
  // A climb out of the folder, a missing file, an absolute path and an absent skin all give no
  // stream and a size of 0.
  for (const auto& [method, name] : std::vector<std::pair<std::string, std::string>>{
           {"ExecDownloadTextFile", "../../ostrel.ini"},
           {"ExecDownloadDataFile", "missing.txt"},
           {"ExecDownloadItemPicture", (folder.path() / "ostrel.ini").string()},
           {"ExecDownloadSkin", "Blue.vsf"}}) {
    got = client->call(method, {Arg::text(name)});
    EXPECT_FALSE(got.hasStream) << method;
    EXPECT_EQ(got.outs[0].asInt64(), 0) << method;
  }

  for (const char* f : {"custview.ini", "labels.ini", "reports.ini", "stat.ini"}) writeFile(data / f, f);
  writeFile(data / "a.rpt", "report");
  const fs::path saved = local.path() / "reports.zip";
  // Saves the streamed bundle to disk, then reads it back with the zip library. The out-parameter
  // must equal the saved file's size.
  got = client->download("ExecDownloadReportFiles", {}, saved);
  ASSERT_TRUE(got.hasStream);
  EXPECT_EQ(got.outs[0].asInt64(), static_cast<std::int64_t>(fs::file_size(saved)));
  EXPECT_EQ(zip::zipEntryNames(saved),
            (std::vector<std::string>{"custview.ini", "labels.ini", "reports.ini", "stat.ini", "a.rpt"}));
  EXPECT_EQ(zip::readZipEntry(saved, "a.rpt"), "report");

  writeFile(fs::path(main().DataRootDir) / "styles" / "Carbon.vsf", "skin");
  // The list gives each .vsf under styles without its extension, each line CR LF ended.
  EXPECT_EQ(client->call("GetSkinList", {}).result.asText(), "Carbon\r\n");
}

TEST_F(FileTransferTest, EachAccountsFilesStayInItsOwnFolders) {
  const fs::path acme = folder.path() / "acme";
  fs::create_directories(acme);
  for (const char* sub : {"db", "data"})
    fs::copy(folder.paths().accountTemplate / sub, acme / sub, fs::copy_options::recursive);
  // Gives the copied account database an admin password of its own, which the acme login below
  // must use.
  execute(acme / "db" / "db.fdb", "UPDATE OPTIONS SET ADMIN_PASS = 'acme-pass'");
  // The hosting option makes the container serve the acme folder as a separate account.
  writeOptions({"IsTavenorHosted=Y"});
  start();
  ASSERT_EQ(server->startupError(), "");
  writeFile(fs::path(main().DataRootDir) / "scripts" / "shared.js", "shared");

  auto mainClient = admin();
  auto acmeClient = admin("acme", "acme-pass");
  EXPECT_TRUE(mainClient->call("ExecUploadTextFile", {Arg::text("LIBRARY.lst"), Arg::bytes("main list")})
                  .result.asBoolean());
  EXPECT_TRUE(acmeClient->call("ExecUploadTextFile", {Arg::text("LIBRARY.lst"), Arg::bytes("acme list")})
                  .result.asBoolean());
  EXPECT_TRUE(acmeClient->call("ExecUploadItemPicture", {Arg::text("cover.jpg"), Arg::bytes("acme cover")})
                  .result.asBoolean());

  auto text = [](rpc::Client& c, const std::string& method, const std::string& name) {
    const rpc::CallResult r = c.call(method, {Arg::text(name)});
    return r.hasStream ? rpc::readAll(*r.result.asStream()) : "<none>";
  };
  EXPECT_EQ(text(*mainClient, "ExecDownloadTextFile", "LIBRARY.lst"), "main list");
  EXPECT_EQ(text(*acmeClient, "ExecDownloadTextFile", "LIBRARY.lst"), "acme list");
  EXPECT_EQ(text(*acmeClient, "ExecDownloadItemPicture", "cover.jpg"), "acme cover");
  EXPECT_EQ(text(*mainClient, "ExecDownloadItemPicture", "cover.jpg"), "<none>");
  // The acme upload lands in acme's own tree, under data/db/cover_img.
  EXPECT_EQ(readFile(acme / "data" / "db" / "cover_img" / "cover.jpg"), "acme cover");
  // One account cannot reach into another's folder.
  EXPECT_EQ(text(*mainClient, "ExecDownloadTextFile", "../../acme/data/db/LIBRARY.lst"), "<none>");

  // The scripts bundle is the one every account shares.
  const fs::path fromMain = local.path() / "main.zip", fromAcme = local.path() / "acme.zip";
  // The scripts bundle is built once in the program folder's root, whichever account asks for it;
  // no copy appears in the account folder.
  EXPECT_TRUE(acmeClient->download("ExecDownloadScriptFiles", {}, fromAcme).hasStream);
  EXPECT_TRUE(mainClient->download("ExecDownloadScriptFiles", {}, fromMain).hasStream);
  EXPECT_EQ(zip::zipEntryNames(fromAcme), std::vector<std::string>{"shared.js"});
  EXPECT_EQ(readFile(fromMain), readFile(fromAcme));
  EXPECT_TRUE(fs::exists(folder.path() / "scripts.zip"));
  EXPECT_FALSE(fs::exists(acme / "scripts.zip"));
}

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in a quarantine (quarantine_size_mb,
// see scripts/sanitize.sh) before reuse: a streamed file's freed buffers
// fill it, so the peak grows by that much more.
constexpr long kQuarantineKb = 16 * 1024;
#else
// Without AddressSanitizer no freed memory is held back, so the limit gets no allowance.
constexpr long kQuarantineKb = 0;
#endif

// Tens of megabytes each way through all transport filters: the process
// (client and server both) grows by far less than the file, so neither end
// holds the whole file.
TEST_F(FileTransferTest, LargeFilesStreamThroughFlatMemory) {
  // 64 MiB, that is 67,108,864 bytes.
  constexpr std::size_t kSize = 64u << 20;
  const fs::path source = local.path() / "big.dat";
  writeFile(source, randomBytes(kSize, 7));
  start();
  auto client = admin();
  // The reset must follow randomBytes, since that 64 MiB string already raised the peak. Without
  // the reset the measurement would count it.
  ASSERT_TRUE(resetPeakMemory()) << "cannot reset the peak resident set";
  const long baseKb = statusKb("VmRSS");

  EXPECT_TRUE(client->call("ExecUploadDataFile", {Arg::text("big.dat"), Arg::file(source)}).result.asBoolean());
  const fs::path back = local.path() / "back.dat";
  const rpc::CallResult got = client->download("ExecDownloadDataFile", {Arg::text("big.dat")}, back);
  // Taken before the file comparison below, which loads both 64 MiB files into memory and would
  // push the peak past the limit.
  const long growthKb = statusKb("VmHWM") - baseKb;

  EXPECT_EQ(got.outs[0].asInt64(), static_cast<std::int64_t>(kSize));
  EXPECT_EQ(fs::file_size(data / "big.dat"), kSize);
  EXPECT_TRUE(readFile(back) == readFile(source)) << "the file came back changed";
  // 24 MiB of growth against 64 MiB each way. Under AddressSanitizer the bound becomes 24 + 16 =
  // 40 MiB, still below the file's size.
  EXPECT_LT(growthKb, 24 * 1024 + kQuarantineKb) << "peak memory grew by " << growthKb << " KB for a " << (kSize >> 20)
                                 << " MB file each way";
}

// `status` is the tool's exit code, or -1 when popen failed or the child did not exit normally.
struct ToolRun {
  int status;
  std::string output;
};

TEST_F(FileTransferTest, OstrelCallUploadsFilesAndSavesStreams) {
  start();
  writeFile(local.path() / "in.txt", "from the tool");
  writeFile(fs::path(main().DataRootDir) / "scripts" / "tool.js", "js");
  // Runs ostrel-call through the shell with the admin login. 2>&1 merges stderr into the captured
  // output, so error text shows up in the comparisons.
  auto run = [&](const std::string& args) {
    const std::string command = std::string(OSTREL_CALL_PATH) + " --host 127.0.0.1 --port " +
                                std::to_string(server->port()) + " --user L" + ContainerFixture::admin() +
                                " --password " + adminPass() + " " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return ToolRun{-1, {}};
    std::string out;
    char buffer[4096];
    // Reads until fread returns 0, at end of stream or on error.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  };

  // The tool prints a boolean result as "True".
  EXPECT_EQ(run("ExecUploadTextFile s:notes.txt f:" + (local.path() / "in.txt").string()).output, "True\n");
  const std::string saved = (local.path() / "out.txt").string();
  // 13 is the length of "from the tool". The tool reports both the saved byte count and the size
  // out-parameter.
  EXPECT_EQ(run("--save " + saved + " ExecDownloadTextFile s:notes.txt").output,
            "saved 13 bytes to " + saved + "\nout 1: 13\n");
  EXPECT_EQ(readFile(saved), "from the tool");
  EXPECT_EQ(run("ExecDownloadTextFile s:../../ostrel.ini").output, "<no stream>\nout 1: 0\n");
  const std::string zipped = (local.path() / "scripts.zip").string();
  const ToolRun bundle = run("--save " + zipped + " ExecDownloadScriptFiles");
  EXPECT_EQ(bundle.status, 0) << bundle.output;
  EXPECT_EQ(zip::zipEntryNames(zipped), std::vector<std::string>{"tool.js"});
  // No skins exist here, so the empty list prints as a lone newline.
  EXPECT_EQ(run("GetSkinList").output, "\n");
}

}  // namespace
}  // namespace ostrel::test
