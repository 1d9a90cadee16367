/*
 * Checks account ids in two steps. The first is by form alone: length, ASCII letters, digits, '_'
 * and '-', a letter or digit first, and no reserved folder name. The second is against the program
 * folder, where both the account folder and its db/ must be real folders. It also reads the first
 * OPTIONS row of an account's main library through a connection set up from that account's
 * folders. Each check returns a message, empty when nothing is wrong.
 */
#include "server/core/AccountLogin.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSetProvider.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/fs/FileNames.h"
#include "platform/text/AsciiText.h"
#include "platform/text/LogText.h"
#include "platform/text/Utf8.h"
#include "server/core/ConnectionLoading.h"
#include "server/core/OptionsRow.h"
#include "server/core/ProgramFolder.h"
#include "server/core/TenantWork.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

// These are the seven folder names of the program folder itself. IsReservedAccountName compares
// against each without regard to case, so "DB" is refused like "db".
constexpr std::array<const char*, 7> kReservedNames = {kAccountTemplateFolder, kDataFolder,     kDbFolder,
                                                      kBackupFolder,          kRestoreFolder,  kFirebirdFolder,
                                                      kUdfFolder};

// Explicit ranges keep the test to ASCII whatever the locale, so each byte of a UTF-8 sequence
// fails it.
bool isAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// symlink_status does not follow links, so a link to a folder is not a real folder. An error
// leaves a status that is no folder, which gives false.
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

std::string AccountIdFormProblem(const std::string& name) {
  if (name.empty()) return "An account id cannot be empty.";
  if (name.size() > kMaxAccountIdLength)
    return "An account id has at most " + std::to_string(kMaxAccountIdLength) + " characters.";
  // The first character must be a letter or digit: "acme-2" passes, while "-acme" and ".security"
  // do not.
  const bool plain = isAsciiLetterOrDigit(name.front()) &&
                     std::all_of(name.begin(), name.end(), [](char c) { return isAsciiLetterOrDigit(c) || c == '_' || c == '-'; });
  if (!plain)
    return "The account id " + text::quotedForLog(name) +
           " is not allowed: an account id is made of the letters A-Z and a-z, the digits 0-9, '_' and '-', and "
           "begins with a letter or a digit.";
  if (IsReservedAccountName(name)) return "\"" + name + "\" is a folder of the server's own, not an account.";
  return {};
}

bool IsAccountFolderName(const std::string& name) { return AccountIdFormProblem(name).empty(); }

std::string AccountIdProblem(const std::string& appDir, const std::string& accountId) {
  if (std::string problem = AccountIdFormProblem(accountId); !problem.empty()) return problem;
  if (appDir.empty()) return "The server has no program folder.";
  const stdfs::path folder = stdfs::path(appDir) / accountId;
  // Both levels must be real folders, so a link in place of the account folder or of its db/
  // refuses the account.
  if (!isRealFolder(folder) || !isRealFolder(folder / "db"))
    return "There is no account \"" + accountId + "\".";
  return {};
}

std::optional<ProgramLogins> ReadLibraryLogins(const Folders& f) {
  db::SqlConnection connection{kMainDbName};
  connection.setParams(designTimeParams());
  loadConnectionFile(connection, kMainDbName, f.DataDbDir + kTemplateIniName, LibraryDatabase(f, kMainDbName), f);
  MarkTenantWork(connection, f);
  db::SqlDataSet options{&connection};
  db::DataSetProvider provider{&options, "OptionsProvider"};
  db::ClientDataSet rows{&provider};
  options.setCommandText(std::string("SELECT * FROM ") + kTableOptions);
  options.open();
  rows.open();
  // Only the first row counts, and an empty table leaves nullopt.
  rows.first();
  std::optional<ProgramLogins> logins;
  if (!rows.eof()) logins = ProgramLoginsOfRow(rows);
  rows.close();
  options.close();
  connection.close();
  return logins;
}

}  // namespace ostrel::methods
