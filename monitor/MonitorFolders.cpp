#include "monitor/MonitorFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include "monitor/ServiceScripts.h"
#include "platform/fs/FileNames.h"
#include "platform/fs/FileReplace.h"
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

void writeScript(const std::string& path, const std::string& text) {
  // The service user may add files to the program folder (not replace
  // others'): a script in its place that is a link or someone else's goes
  // first, so what root runs is never written through a link or left with
  // an owner who could change it afterwards.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_uid != ::geteuid())) ::unlink(path.c_str());
  if (!fs::replaceFileContents(path, text)) throw std::runtime_error("Cannot create file \"" + path + "\".");
  // Readable and runnable by everyone, writable by the owner only: root
  // runs these.
  ::chmod(path.c_str(), 0755);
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
