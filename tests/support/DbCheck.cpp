#include "tests/support/DbCheck.h"

#include <fstream>

#include "platform/db/EngineProcess.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"

namespace ostrel::test {

namespace {

std::string firstWord(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

// A database of a hosted account whose engine runs (one in the account's
// db/ folder, the only one its engine opens) is held by that engine alone:
// it is reached there, with the port and password the engine's root keeps
// (AppDir/firebird/accounts/<account>/). Any other database (a safety copy
// in the account's restore/, say) is opened embedded, which checks no
// password.
db::ParamList checkParams(const std::filesystem::path& database) {
  const std::filesystem::path absolute = std::filesystem::absolute(database).lexically_normal();
  for (std::filesystem::path folder = absolute.parent_path(); folder.has_relative_path();
       folder = folder.parent_path()) {
    const std::filesystem::path root = folder.parent_path() / "firebird" / "accounts" / folder.filename();
    const std::string port = firstWord(root / "port");
    const std::string password = firstWord(root / "sysdba.password");
    if (port.empty() || password.empty() || !db::loopbackAccepts(std::stoi(port))) continue;
    if (!absolute.string().starts_with((folder / "db").string() + "/")) break;
    return {{"Database", "127.0.0.1/" + port + ":" + absolute.string()},
            {"User_Name", "SYSDBA"},
            {"Password", password},
            {"ServerCharSet", "UTF8"}};
  }
  return {{"Database", database.string()}, {"User_Name", "SYSDBA"}, {"ServerCharSet", "UTF8"}};
}

}  // namespace

std::vector<data::Row> queryDatabase(const std::filesystem::path& database, const std::string& sql) {
  db::SqlConnection connection("check");
  connection.setParams(checkParams(database));
  db::SqlDataSet dataSet(&connection);
  dataSet.setCommandText(sql);
  dataSet.open();
  auto rows = dataSet.takeRows();
  connection.close();
  return rows;
}

void executeOnDatabase(const std::filesystem::path& database, const std::string& sql) {
  db::SqlConnection connection("check");
  connection.setParams(checkParams(database));
  connection.executeDirect(sql);
  connection.close();
}

}  // namespace ostrel::test
