#include "server/methods/ProgramRoot.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/db/EngineRoot.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/fs/FileReplace.h"
#include "server/methods/AccountRegistry.h"
#include "server/methods/DataFolders.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

bool sameFolder(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  return stdfs::equivalent(a, b, ec);
}

std::string readText(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void CompleteProgramRoot() {
  const Folders main = MainAccount()->folders();
  if (main.AppDir.empty()) return;
  const stdfs::path root = db::programFirebirdRoot(main.AppDir);
  const char* inUse = std::getenv("FIREBIRD");
  if (inUse == nullptr || !sameFolder(inUse, root)) return;
  std::vector<stdfs::path> folders = {stdfs::path(main.AppDir) / "db"};
  std::string host, path;
  splitDbHostOf(main.DbFilesDir, host, path);
  if (host.empty() && !path.empty() && !sameFolder(path, folders.front())) folders.emplace_back(path);
  const stdfs::path conf = root / "firebird.conf";
  const std::string wanted = db::firebirdConf(db::udfFolderOf(root), folders);
  if (readText(conf) == wanted) return;
  if (!fs::replaceFileContents(conf.string(), wanted))
    std::fprintf(stderr,
                 "ostrel: cannot complete %s: the server's own engine may open any database file, hosted accounts' "
                 "included; run ostrel-setup on the folder again\n",
                 conf.c_str());
}

}  // namespace ostrel::methods
