// Program logins and hosted accounts: reloading the login pairs after a
// client changed them, and creating an account's folder from the template.

#include <algorithm>
#include <cstdio>
#include <vector>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/fs/FileNames.h"
#include "platform/text/Utf8.h"
#include "server/core/AccountLogin.h"
#include "server/methods/AccountLogins.h"
#include "server/core/DataFolders.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "server/core/OptionsRow.h"
#include "server/core/ProgramFolder.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

void TServerMethods1::UserLoginChanged() {
  SQLDataSetLocal.close();
  SQLDataSetLocal.setCommandText(std::string("SELECT * FROM ") + kTableOptions);
  SQLDataSetLocal.open();
  ClientDataSetLocal.close();
  ClientDataSetLocal.open();
  ClientDataSetLocal.first();
  if (ClientDataSetLocal.eof()) return;  // no row: the values stay

  account_->setLogins(ProgramLoginsOfRow(ClientDataSetLocal));
}

bool TServerMethods1::ExecCreateUser(const std::string& uName) {
  // Accounts are the host's to make.
  if (isAccountSession()) return false;
  // The program folder itself and its own folders exist already.
  if (uName.empty() || IsReservedAccountName(uName)) return false;
  // Anything but a plain account id is refused with the reason: the
  // account folder stays in the program folder and its engine's settings
  // read the id as it is.
  if (std::string problem = AccountIdFormProblem(uName); !problem.empty()) throw std::runtime_error(problem);
  std::string appDir = AppDir();
  if (!appDir.empty() && appDir.back() != '/') appDir += '/';
  const stdfs::path account = appDir + uName;
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(account, ec))) return false;
  if (!stdfs::create_directory(account, ec) || ec) return false;
  const auto options = stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks;
  const stdfs::path templateFolder = stdfs::path(appDir) / kAccountTemplateFolder;
  for (const char* sub : {kDbFolder, kDataFolder}) {
    if (!stdfs::is_directory(templateFolder / sub, ec)) return false;
  }
  // The template's libraries carry the host's login pairs. The account's
  // databases are copied into a folder of their own inside its "db" folder,
  // where the account's engine may open them (it opens and writes nothing
  // outside "db"), get pairs of their own there, and only then move up
  // into "db", the main library last: until it is there, no login finds
  // the account, and so none ever finds it with the host's pairs.
  const stdfs::path databases = account / kDbFolder;
  const stdfs::path staging = databases / ".new";
  stdfs::create_directory(databases, ec);
  if (ec) return false;
  stdfs::copy(templateFolder / kDbFolder, staging, options, ec);
  if (ec) return false;
  stdfs::copy(templateFolder / kDataFolder, account / kDataFolder, options, ec);
  if (ec) return false;
  try {
    GiveAccountNewLogins(appDir, uName, staging);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel: account %s gets no login pairs of its own: %s\n", uName.c_str(), e.what());
    return false;
  }
  std::vector<stdfs::path> entries;
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(staging, ec)) entries.push_back(entry.path());
  if (ec) return false;
  std::stable_partition(entries.begin(), entries.end(),
                        [](const stdfs::path& entry) { return entry.filename() != kMainDbName; });
  for (const stdfs::path& entry : entries) {
    stdfs::rename(entry, databases / entry.filename(), ec);
    if (ec) return false;
  }
  stdfs::remove(staging, ec);
  return !ec;
}

}  // namespace ostrel::methods
