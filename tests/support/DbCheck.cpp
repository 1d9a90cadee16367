#include "tests/support/DbCheck.h"

#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"

namespace ostrel::test {

namespace {
// Embedded attachments do not check the password.
db::ParamList checkParams(const std::filesystem::path& database) {
  return {{"Database", database.string()}, {"User_Name", "SYSDBA"}, {"ServerCharSet", "UTF8"}};
}
}  // namespace

std::vector<db::Row> queryDatabase(const std::filesystem::path& database, const std::string& sql) {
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
