#include "server/core/AccountLogin.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSetProvider.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/fs/FileNames.h"
#include "platform/text/AsciiText.h"
#include "platform/text/Utf8.h"
#include "server/core/ConnectionLoading.h"
#include "server/core/OptionsRow.h"
#include "server/core/ProgramFolder.h"
#include "server/core/TenantWork.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

constexpr std::array<const char*, 6> kReservedNames = {kAccountTemplateFolder, kDataFolder,    kDbFolder,
                                                      kBackupFolder,          kRestoreFolder, kFirebirdFolder};

bool isRealFolder(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::symlink_status(path, ec));
}

}  // namespace

bool IsReservedAccountName(const std::string& name) {
  for (const char* reserved : kReservedNames)
    if (text::equalsIgnoreCase(name, reserved)) return true;
  return false;
}

bool IsAccountFolderName(const std::string& name) {
  return fs::isPlainName(name) && text::isValidUtf8(name) && name.size() <= kMaxAccountIdLength &&
         name.find(';') == std::string::npos && !IsReservedAccountName(name);
}

std::string AccountIdProblem(const std::string& appDir, const std::string& accountId) {
  if (accountId.size() > kMaxAccountIdLength)
    return "An account id has at most " + std::to_string(kMaxAccountIdLength) + " characters.";
  if (!fs::isPlainName(accountId) || !text::isValidUtf8(accountId) || accountId.find(';') != std::string::npos)
    return "The account id is not a plain folder name.";
  if (IsReservedAccountName(accountId)) return "\"" + accountId + "\" is not an account.";
  if (appDir.empty()) return "The server has no program folder.";
  const stdfs::path folder = stdfs::path(appDir) / accountId;
  if (!isRealFolder(folder) || !isRealFolder(folder / "db"))
    return "There is no account \"" + accountId + "\".";
  return {};
}

std::optional<ProgramLogins> ReadLibraryLogins(const Folders& f) {
  db::SqlConnection connection{kMainDbName};
  connection.setParams(designTimeParams());
  loadConnectionFile(connection, kMainDbName, f.DataDbDir + kTemplateIniName, f);
  connection.setParam("Database", f.DbFilesDir + kMainDbName);
  MarkTenantWork(connection, f);
  db::SqlDataSet options{&connection};
  db::DataSetProvider provider{&options, "OptionsProvider"};
  db::ClientDataSet rows{&provider};
  options.setCommandText(std::string("SELECT * FROM ") + kTableOptions);
  options.open();
  rows.open();
  rows.first();
  std::optional<ProgramLogins> logins;
  if (!rows.eof()) logins = ProgramLoginsOfRow(rows);
  rows.close();
  options.close();
  connection.close();
  return logins;
}

}  // namespace ostrel::methods
