// Transaction control statements and savepoints sent through every SQL
// method over TCP: the server stays up, the session goes on, another login
// succeeds, a result-set method's fetch reports the refusal, and no
// transaction is left open; with the library databases embedded and on a
// Firebird server.

#include <string>
#include <vector>

#include "tests/server/container/ContainerFixture.h"

namespace ostrel::test {
namespace {

using rpc::Arg;

// A method that takes client SQL, and the provider that hands out its
// rows (empty for the execute-only methods).
struct SqlMethod {
  const char* name;
  std::vector<Arg> extra;  // arguments after the statement
  const char* provider;
};

const std::vector<SqlMethod>& sqlMethods() {
  static const std::vector<SqlMethod> methods = {
      {"ExecSQLDirect", {}, ""},
      {"ExecSQLBlankDirect", {}, ""},
      {"ExecuteDirect", {Arg::boolean(false)}, ""},
      {"ExecuteDirect", {Arg::boolean(true)}, ""},
      {"ExecDeleteOrUpdateQuery", {}, ""},
      {"ExecSQL", {}, "DataSetProvider1"},
      {"ExecSQLTmp", {}, "TmpDataSetProvider"},
      {"ExecSQLTmp2", {}, "TmpDataSetProvider2"},
      {"ExecSQLBlank", {}, "BlankDataSetProvider"},
      {"ExecSQLLocal", {}, ""},  // its provider is not exported
      {"ExecSQLUsers", {}, "DataSetProviderUsers"},
      {"ExecGetUsers", {}, "DataSetProviderUsers"},
      {"ExecServlog", {}, "DataSetProviderLog"},
      {"ExecWeblog", {}, "DataSetProviderWeblog"},
  };
  return methods;
}

// Refused before they run: they would end the server's own transaction.
const char* const kRefused[] = {"COMMIT", "ROLLBACK", "COMMIT RETAIN", "ROLLBACK RETAIN",
                                "SET TRANSACTION READ ONLY"};
// Run as the database runs them, inside the statement's own transaction.
const char* const kSavepoints[] = {"SAVEPOINT S1", "RELEASE SAVEPOINT S1", "ROLLBACK TO SAVEPOINT S1"};

class ClientSqlTcpTest : public InBothDatabaseModes<ContainerFixture> {
 protected:
  void SetUp() override {
    ContainerFixture::SetUp();
    if (IsSkipped()) return;
    start();
    ASSERT_EQ(server->startupError(), "");
  }

  std::unique_ptr<rpc::Client> login() const { return connect("L" + admin(), adminPass()); }

  static void send(rpc::Client& client, const SqlMethod& method, const std::string& sql) {
    std::vector<Arg> args{Arg::text(sql)};
    args.insert(args.end(), method.extra.begin(), method.extra.end());
    client.call(method.name, args);
  }

  // Transactions open in the database a result-set method reads, besides
  // the one that counts them.
  static std::string otherTransactions(rpc::Client& client, const char* method, const char* provider) {
    client.call(method, {Arg::text("SELECT COUNT(*) FROM MON$TRANSACTIONS"
                                   " WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION")});
    return data::valueToText(client.fetchProvider(provider).rows.at(0).at(0));
  }
};

TEST_P(ClientSqlTcpTest, TransactionStatementsLeaveTheServerAndTheSessionRunning) {
  if (IsSkipped()) return;
  auto client = login();
  for (const SqlMethod& method : sqlMethods()) {
    for (const char* sql : kRefused) {
      SCOPED_TRACE(std::string(method.name) + ": " + sql);
      EXPECT_NO_THROW(send(*client, method, sql));  // these methods report no status
      if (*method.provider != '\0') {
        try {
          client->fetchProvider(method.provider);
          ADD_FAILURE() << "the fetch returned rows";
        } catch (const rpc::RemoteError& e) {
          EXPECT_NE(std::string(e.what()).find("Transaction control statements"), std::string::npos)
              << e.what();
        }
      }
      EXPECT_EQ(client->call("EchoString", {Arg::text(sql)}).result.asText(), sql);
    }
    for (const char* sql : kSavepoints) {
      SCOPED_TRACE(std::string(method.name) + ": " + sql);
      EXPECT_NO_THROW(send(*client, method, sql));
      EXPECT_EQ(client->call("EchoString", {Arg::text(sql)}).result.asText(), sql);
    }
    SCOPED_TRACE(method.name);
    // Another session logs in while this one is still open.
    auto other = login();
    EXPECT_EQ(other->call("EchoString", {Arg::text("other")}).result.asText(), "other");
    other->close();
  }
  EXPECT_EQ(otherTransactions(*client, "ExecSQL", "DataSetProvider1"), "0");
  EXPECT_EQ(otherTransactions(*client, "ExecSQLBlank", "BlankDataSetProvider"), "0");
  // The session still writes and reads.
  client->call("ExecSQLDirect", {Arg::text("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'after')")});
  client->call("ExecSQL", {Arg::text("SELECT TITLE FROM LIBRARY WHERE TITLE = 'after'")});
  EXPECT_EQ(client->fetchProvider("DataSetProvider1").rows.size(), 1u);
}

TEST_P(ClientSqlTcpTest, AWriteBeforeARefusedCommitInOneBlockIsNotKept) {
  if (IsSkipped()) return;
  auto client = login();
  // One statement cannot carry a COMMIT: PSQL refuses transaction control,
  // in the block and in EXECUTE STATEMENT alike, and the block's insert is
  // undone with it.
  client->call("ExecSQLDirect",
               {Arg::text("EXECUTE BLOCK AS BEGIN INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'block');"
                          " EXECUTE STATEMENT 'COMMIT'; END")});
  client->call("ExecSQL", {Arg::text("SELECT COUNT(*) FROM LIBRARY WHERE TITLE = 'block'")});
  EXPECT_EQ(data::valueToText(client->fetchProvider("DataSetProvider1").rows.at(0).at(0)), "0");
  EXPECT_EQ(otherTransactions(*client, "ExecSQL", "DataSetProvider1"), "0");
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, ClientSqlTcpTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
