#include "monitor/MonitorFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>

#include "monitor/ServiceScripts.h"
#include "platform/fs/FileNames.h"
#include "platform/service/UnitFile.h"
#include "platform/text/ConnectionFile.h"
#include "server/core/DataFolders.h"
#include "server/core/ProgramFolder.h"

namespace ostrel::monitor {

namespace {

struct Values {
  std::string appDir;
  std::string dataDbDir;
  std::string dbFilesDir;
  std::string logIniName = kServLogIniName;
};

Values& values() {
  static Values v;
  return v;
}

// Root runs these scripts, and the service user may add files to the
// program folder. So a script is written into a new file of this process
// beside it (never through a link, never into a file someone else made)
// and renamed over whatever stood at its name; the folder must be this
// user's or root's and either writable by its owner only or sticky, so no
// one else can rename or remove the script afterwards.
void writeScript(const std::string& path, const std::string& text) {
  const std::string failure = "Cannot create file \"" + path + "\".";
  const std::string folder = fs::extractFilePath(path);
  const std::string name = fs::extractFileName(path);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw std::runtime_error(failure);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } dirCloser{dir};
  struct stat st {};
  if (::fstat(dir, &st) != 0) throw std::runtime_error(failure);
  const bool ownersFolder = st.st_uid == ::geteuid() || st.st_uid == 0;
  const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!ownersFolder || (othersWrite && (st.st_mode & S_ISVTX) == 0))
    throw std::runtime_error(failure + " Others may replace files in " + folder + ".");

  const std::string temp = "." + name + ".new-" + std::to_string(::getpid());
  ::unlinkat(dir, temp.c_str(), 0);
  const int file = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) throw std::runtime_error(failure);
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(file, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // Readable and runnable by everyone, writable by the owner only.
  written = written && ::fchmod(file, 0755) == 0 && ::fsync(file) == 0;
  written = ::close(file) == 0 && written;
  if (!written || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    throw std::runtime_error(failure);
  }
}

}  // namespace

const std::string& AppDir() { return values().appDir; }
void setAppDir(const std::string& appDir) { values().appDir = appDir; }
const std::string& DataDbDir() { return values().dataDbDir; }
const std::string& DbFilesDir() { return values().dbFilesDir; }
const std::string& LogIniName() { return values().logIniName; }

void SetupFolders() {
  Values& v = values();
  if (v.appDir.empty()) return;
  methods::AddTrailingBackslash(v.appDir);
  // The server's own rules, without an account sub-folder.
  const methods::Folders derived = methods::DeriveFolders(v.appDir, "");
  v.dataDbDir = derived.DataDbDir;
  v.dbFilesDir = derived.DbFilesDir;
  UpdateLogIni(v.dataDbDir + kServLogIniName);
  WriteServiceBatchFiles();
}

void UpdateLogIni(const std::string& path) {
  Values& v = values();
  v.logIniName = fs::extractFileName(path);
  text::rewriteConnectionFile(v.dataDbDir + v.logIniName, fs::changeFileExt(v.logIniName, ".fdb"), LogDatabase());
}

std::string LogDatabase() {
  const Values& v = values();
  // The session log stays embedded when the libraries are on a database
  // host: the server opens it in the program folder's own db/ then, and a
  // log named through the host would lock the running server out of it.
  std::string host, hostPath;
  methods::splitDbHostOf(v.dbFilesDir, host, hostPath);
  const std::string logDbDir = host.empty() ? v.dbFilesDir : methods::ProgramDbDir(v.appDir);
  return logDbDir + fs::changeFileExt(v.logIniName, ".fdb");
}

void WriteServiceBatchFiles() {
  const std::string& appDir = values().appDir;
  const std::string units = service::unitFolder();
  for (const ServiceEntry& entry : kServiceEntries) {
    writeScript(appDir + entry.installScript, installScriptText(entry, appDir, units));
    writeScript(appDir + entry.uninstallScript, uninstallScriptText(entry, units));
  }
}

}  // namespace ostrel::monitor
