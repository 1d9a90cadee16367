// Program logins and hosted accounts: reloading the login pairs after a
// client changed them, and creating an account's folder from the template.

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "platform/fs/FileNames.h"
#include "platform/text/Utf8.h"
#include "server/core/AccountLogin.h"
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
  for (const char* sub : {kDbFolder, kDataFolder}) {
    const stdfs::path from = stdfs::path(appDir) / kAccountTemplateFolder / sub;
    if (!stdfs::is_directory(from, ec)) return false;
    stdfs::copy(from, account / sub, options, ec);
    if (ec) return false;
  }
  return true;
}

}  // namespace ostrel::methods
