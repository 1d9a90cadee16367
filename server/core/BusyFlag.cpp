/*
 * Finds the busy flag file in the database folder as this machine sees it, and tests, writes and
 * removes it. Each function recomputes the path through LocalDbFolder, so all three always act on
 * the same file.
 */
#include "server/core/BusyFlag.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/fs/FileReplace.h"
#include "server/core/DataFolders.h"
#include "server/core/ServerGlobals.h"

namespace ostrel::methods {

std::string LocalDbFolder(const std::string& dbFilesDir) {
  std::string host;
  std::string path;
  splitDbHostOf(dbFilesDir, host, path);
  // A folder with no host is returned unchanged. Otherwise only the host-side path is kept, with a
  // trailing separator: "//srv/data" gives "/data/".
  if (host.empty()) return dbFilesDir;
  AddTrailingBackslash(path);
  return path;
}

std::string BusyFlagPath(const std::string& dbFilesDir) { return LocalDbFolder(dbFilesDir) + kBusyFlagName; }

bool BusyFlagExists(const std::string& dbFilesDir) {
  std::error_code ec;
  return std::filesystem::exists(BusyFlagPath(dbFilesDir), ec);
}

void WriteBusyFlag(const std::string& dbFilesDir) {
  const std::string path = BusyFlagPath(dbFilesDir);
  if (!fs::replaceFileContents(path, "stop\r\n")) throw std::runtime_error("Cannot write " + path + ".");
}

void RemoveBusyFlag(const std::string& dbFilesDir) {
  std::error_code ec;
  std::filesystem::remove(BusyFlagPath(dbFilesDir), ec);
}

}  // namespace ostrel::methods
