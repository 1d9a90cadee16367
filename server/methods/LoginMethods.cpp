// Program logins and hosted accounts: reloading the login pairs after a
// client changed them, and creating an account's folder from the template.

#include <filesystem>
#include <system_error>

#include "platform/fs/FileNames.h"
#include "platform/text/Utf8.h"
#include "server/methods/AccountLogin.h"
#include "server/methods/DataFolders.h"
#include "server/methods/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "server/methods/OptionsRow.h"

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
  for (const char* sub : {"db", "data"}) {
    const stdfs::path from = stdfs::path(appDir) / "blank_db" / sub;
    if (!stdfs::is_directory(from, ec)) return false;
    stdfs::copy(from, account / sub, options, ec);
    if (ec) return false;
  }
  return true;
}

}  // namespace ostrel::methods
