#include "server/core/DataFolders.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/fs/ComputerName.h"
#include "platform/fs/FileCopy.h"
#include "platform/fs/FileExists.h"
#include "platform/fs/FileNames.h"
#include "platform/fs/FileSize.h"
#include "platform/text/ConnectionFile.h"
#include "platform/text/StringList.h"
#include "server/core/AccountEngines.h"
#include "server/core/ProgramFolder.h"

namespace ostrel::methods {

namespace {

// Ensures `folder` + `iniName` exists (a copy of the template when it did
// not) and points it at `dbName` in DbFilesDir. A new file is made whole
// beside the target and then takes its name, so no reader ever finds the
// template's own lines under the library's name.
void makeLibraryIniCurrent(const Folders& f, const std::string& folder, const std::string& iniName,
                           const std::string& dbName) {
  const std::string target = folder + iniName;
  if (!fs::fileExists(target)) {
    const std::string made = folder + "." + iniName + ".new";
    std::error_code ec;
    std::filesystem::remove(made, ec);
    if (fs::copyFileNoOverwrite(f.AppDir + kTemplateIniName, made)) {
      text::rewriteConnectionFile(made, dbName, f.DbFilesDir + dbName);  // an empty template stays empty
      std::filesystem::rename(made, target, ec);
    }
    std::filesystem::remove(made, ec);
    return;
  }
  text::rewriteConnectionFile(target, dbName, f.DbFilesDir + dbName);
}

std::string folderOrDataDbDir(const Folders& f, const std::string& path) {
  std::string folder = fs::extractFilePath(path);
  if (folder.empty()) folder = f.DataDbDir;
  AddTrailingBackslash(folder);
  return folder;
}

// Line 1 of "datadir.txt", when not empty, replaces the main library's
// database folder; line 2, when present (even empty), replaces the data
// root. A hosted account's databases stay in its own folder whatever line 1
// says: they are served by the account's own engine, never by a database
// host that other accounts and the main library share.
void applyDataDirFile(Folders& f) {
  text::StringList lines;
  if (!lines.loadFromFile(f.AppDir + kDataDirFileName)) return;
  if (!lines.empty() && !lines[0].empty() && f.AccountSubDir.empty()) f.DbFilesDir = lines[0];
  AddTrailingBackslash(f.DbFilesDir);
  if (lines.size() >= 2) {
    f.DataRootDir = lines[1];
    AddTrailingBackslash(f.DataRootDir);
    if (f.AccountSubDir.empty()) f.DataDbDir = f.DataRootDir + kDbFolder + "/";
  }
  AddTrailingBackslash(f.DataRootDir);
  AddTrailingBackslash(f.DataDbDir);
}

std::string firebirdBinDir(const std::string& appDir) {
  const char* root = std::getenv("FIREBIRD");
  std::string dir = (root != nullptr && *root != '\0') ? std::string(root) + "/bin/" : appDir;
  AddTrailingBackslash(dir);
  return dir;
}

}  // namespace

void updateDbIniFile(Folders& f, const std::string& path) {
  f.DbIniName = fs::extractFileName(path);
  makeLibraryIniCurrent(f, folderOrDataDbDir(f, path), f.DbIniName, fs::changeFileExt(f.DbIniName, ".fdb"));
}

void updateBlankIniFile(const Folders& f, const std::string& path) {
  makeLibraryIniCurrent(f, folderOrDataDbDir(f, path), kBlankIniName, kBlankDbName);
}

void updateLogIniFiles(Folders& f, const std::string& path) {
  f.LogIniName = fs::extractFileName(path);
  const std::string programDbDir = ProgramDbDir(f.AppDir);
  const std::string logDbName = fs::changeFileExt(f.LogIniName, ".fdb");
  text::rewriteConnectionFile(ProgramDataDbDir(f.AppDir) + f.LogIniName, logDbName, programDbDir + logDbName);
  text::rewriteConnectionFile(programDbDir + kUsersIniName, kUsersDbName, programDbDir + kUsersDbName);
  text::rewriteConnectionFile(programDbDir + kWeblogIniName, kWeblogDbName, programDbDir + kWeblogDbName);
}

Folders DeriveFolders(const std::string& appDir, const std::string& accountSubDir) {
  Folders f = DeriveFolderFiles(appDir, accountSubDir);
  if (!f.AccountSubDir.empty()) {
    std::string id = f.AccountSubDir;
    while (!id.empty() && id.back() == '/') id.pop_back();
    f.DbFilesDir = AccountEngine(f.AppDir, id).host + ":" + f.DbFilesDir;
  }
  return f;
}

Folders DeriveFolderFiles(const std::string& appDir, const std::string& accountSubDir) {
  Folders f;
  f.AppDir = appDir;
  f.AccountSubDir = accountSubDir;
  AddTrailingBackslash(f.AppDir);
  f.DataDbDir = AccountDataDbDir(f.AppDir, f.AccountSubDir);
  f.DataRootDir = DataRootDir(f.AppDir);
  f.ViewFolder = f.DataDbDir + kViewFolder + "/";
  f.DbFilesDir = AccountDbDir(f.AppDir, f.AccountSubDir);
  applyDataDirFile(f);
  f.BackupDir = AccountBackupDir(f.AppDir, f.AccountSubDir);
  f.RestoreDir = AccountRestoreDir(f.AppDir, f.AccountSubDir);
  f.ImgFolderName = kDefaultImgFolderName;
  f.PcName = GetComputerNameStr();
  f.FirebirdBinDir = firebirdBinDir(f.AppDir);
  if (GetFileSizeByName(f.AppDir + kFbClientLibName) < kMinFullFbClientSize) f.DirectDbFileAccess = false;
  return f;
}

void RewriteConnectionFiles(Folders& f) {
  updateDbIniFile(f, f.DataDbDir + kTemplateIniName);
  updateBlankIniFile(f, f.DataDbDir + kBlankIniName);
  updateLogIniFiles(f, f.DataDbDir + kServLogIniName);
}


void AddTrailingBackslash(std::string& path) {
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
}

std::int64_t GetFileSizeByName(const std::string& path) { return fs::fileSizeByName(path); }

std::string GetComputerNameStr() { return fs::computerName(); }

void splitDbHostOf(const std::string& dbFilesDir, std::string& host, std::string& path) {
  host.clear();
  path = dbFilesDir;
  if (dbFilesDir.starts_with("//") || dbFilesDir.starts_with("\\\\")) {
    const std::string rest = dbFilesDir.substr(2);
    const auto sep = rest.find_first_of("/\\");
    host = rest.substr(0, sep);
    if (sep == std::string::npos) {
      path.clear();
    } else {
      // "//host/path" keeps the path's own leading '/'; in "\\host\path"
      // the backslash only separates.
      path = rest.substr(rest[sep] == '/' ? sep : sep + 1);
    }
    return;
  }
  if (dbFilesDir.starts_with("/")) return;
  const auto dot = dbFilesDir.find('.');
  if (dot == std::string::npos || dot > 3) return;
  const auto colon = dbFilesDir.find(':');
  host = dbFilesDir.substr(0, colon);
  path = colon == std::string::npos ? std::string() : dbFilesDir.substr(colon + 1);
}

}  // namespace ostrel::methods
