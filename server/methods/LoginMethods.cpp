// Program logins and hosted accounts: reloading the login pairs after a
// client changed them, and creating an account's folder from the template.

#include <filesystem>
#include <system_error>

#include "platform/db/DbError.h"
#include "server/methods/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "server/methods/encdec.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

// An account name becomes a folder of the program folder, so only a plain
// folder name is accepted: no separators, no "." or "..".
bool isPlainFolderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("/\\:") == std::string::npos && name.find('\0') == std::string::npos;
}

}  // namespace

void TServerMethods1::UserLoginChanged() {
  SQLDataSetLocal.close();
  SQLDataSetLocal.setCommandText(std::string("SELECT * FROM ") + kTableOptions);
  SQLDataSetLocal.open();
  ClientDataSetLocal.close();
  ClientDataSetLocal.open();
  ClientDataSetLocal.first();
  if (ClientDataSetLocal.eof()) return;  // no row: the values stay

  // Every column is read before any value changes, so that other sessions
  // never see a half-replaced set and a missing column changes nothing.
  auto read = [this](const char* column) {
    return DecodeStr(db::valueToText(ClientDataSetLocal.value(column)));
  };
  ProgramLogins logins;
  logins.AdminId = read("ADMIN_ID");
  logins.AdminPass = read("ADMIN_PASS");
  logins.IoId = read("IO_ID");
  logins.IoPass = read("IO_PASS");
  logins.AddId = read("ADD_ID");
  logins.AddPass = read("ADD_PASS");
  logins.SearchId = read("SEARCH_ID");
  logins.SearchPass = read("SEARCH_PASS");
  setProgramLogins(logins);
}

bool TServerMethods1::ExecCreateUser(const std::string& uName) {
  if (!isPlainFolderName(uName)) return false;
  const std::string appDir = currentFolders().AppDir;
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
