// Program logins and hosted accounts: reloading the login pairs after a
// client changed them, and creating an account's folder from the template.

#include <cstdio>
#include <filesystem>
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
  // Only a plain folder name that is not one of the program folder's own:
  // the account folder stays in the program folder.
  if (!IsAccountFolderName(uName)) return false;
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
  // databases are copied under a name that makes no account yet, get pairs
  // of their own there, and only then become the account's "db" folder:
  // no login ever finds the account with the host's pairs.
  const stdfs::path staging = account / ".db-new";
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
  stdfs::rename(staging, account / kDbFolder, ec);
  return !ec;
}

}  // namespace ostrel::methods
