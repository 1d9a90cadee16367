// The data-access layer against a real Firebird server over TCP, and the
// test server itself: its password is checked, it shares database files
// with this process's embedded attachments, and it ends by its process id.

#include <signal.h>

#include "platform/db/DatabaseFile.h"
#include "platform/db/DbError.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "tests/support/DbCheck.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/TestFirebird.h"

namespace ostrel::test {
namespace {

TEST(FirebirdServerTest, ChecksThePasswordAndSharesFilesWithEmbeddedAttachments) {
  OSTREL_REQUIRE_FIREBIRD_SERVER();
  FirebirdServer server;
  TempDir temp;
  letServerUserIn(temp.path());
  const auto file = temp.path() / "shared.fdb";
  db::createDatabase({file.string()});
  executeOnDatabase(file, "CREATE TABLE T (A INTEGER)");

  db::SqlConnection wrong("shared.fdb");
  wrong.setParams({{"Database", server.database(file)}, {"User_Name", "SYSDBA"}, {"Password", "wrong"}});
  EXPECT_THROW(wrong.open(), db::DbError);

  db::SqlConnection remote("shared.fdb");
  remote.setParams({{"Database", server.database(file)}, {"User_Name", "SYSDBA"}, {"Password", server.password()}});
  remote.executeDirect("INSERT INTO T VALUES (1)");
  // An embedded attachment writes beside the server's, and each sees the other's rows.
  executeOnDatabase(file, "INSERT INTO T VALUES (2)");
  db::SqlDataSet rows(&remote);
  rows.setCommandText("SELECT COUNT(*), MAX(MON$SERVER_PID) FROM T CROSS JOIN MON$ATTACHMENTS "
                      "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION");
  rows.open();
  EXPECT_EQ(rows.rows().at(0).at(0), data::Value(std::int64_t{2}));
  EXPECT_EQ(rows.rows().at(0).at(1), data::Value(std::int32_t{server.pid()}));
  rows.close();
  remote.close();

  const pid_t pid = server.pid();
  server.stop();
  EXPECT_NE(::kill(pid, 0), 0);  // gone, and reaped
  EXPECT_THROW(remote.open(), db::DbError);
}

}  // namespace
}  // namespace ostrel::test
