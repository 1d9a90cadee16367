#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tools/setup/EmbeddedSqlScripts.h"
#include "tools/setup/SetupError.h"
#include "tools/setup/SqlScript.h"

namespace ostrel::setup {
namespace {

TEST(SqlScriptTest, SplitsIsqlScriptsIntoStatements) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> statements;
  } cases[] = {
      {"plain statements, the last without terminator",
       "CREATE GENERATOR A_GEN;\n  CREATE TABLE A (X INTEGER)  ;\nDROP TABLE A",
       {"CREATE GENERATOR A_GEN", "CREATE TABLE A (X INTEGER)", "DROP TABLE A"}},
      {"comments are dropped, also when they hold terminators",
       "-- first; line\nSELECT 1 FROM RDB$DATABASE; -- tail;\n/* block; with\n; lines */ SELECT 2 FROM RDB$DATABASE;",
       {"SELECT 1 FROM RDB$DATABASE", "SELECT 2 FROM RDB$DATABASE"}},
      {"quoted text keeps terminators, comment marks and doubled quotes",
       "INSERT INTO T VALUES ('a;b', 'it''s -- /* not */ a comment', \"Q;\"\"x\");",
       {"INSERT INTO T VALUES ('a;b', 'it''s -- /* not */ a comment', \"Q;\"\"x\")"}},
      {"SET TERM switches the terminator around trigger bodies",
       "SET TERM ^ ;\nCREATE TRIGGER T FOR X AS BEGIN NEW.A = 1; END^\nSET TERM ; ^\nSELECT 1 FROM RDB$DATABASE;",
       {"CREATE TRIGGER T FOR X AS BEGIN NEW.A = 1; END", "SELECT 1 FROM RDB$DATABASE"}},
      {"terminators of several characters, lower-case commands",
       "set term !! ;\nA; B!!\nset term ; !!\nC;",
       {"A; B", "C"}},
      {"isql commands are dropped, SQL that starts with SET is kept",
       "SET SQL DIALECT 3;\nSET NAMES UTF8;\nSET AUTODDL ON;\nset generator G to 5;\nCOMMIT;\ncommit work;\n"
       "ROLLBACK;\nSET STATISTICS INDEX I;\nSET TRANSACTION READ COMMITTED;",
       {"set generator G to 5", "SET STATISTICS INDEX I", "SET TRANSACTION READ COMMITTED"}},
      {"empty statements and blank scripts yield nothing", " ;; \n ; -- only a comment\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(splitSqlScript(c.script), c.statements);
  }
}

TEST(SqlScriptTest, MalformedScriptsAreRefused) {
  for (const char* script : {"SELECT 'open;", "SELECT \"open", "SELECT 1; /* never closed", "SET TERM ;"}) {
    SCOPED_TRACE(script);
    try {
      splitSqlScript(script);
      ADD_FAILURE() << "no error";
    } catch (const SetupError& e) {
      EXPECT_EQ(e.kind(), SetupError::Kind::Script);
    }
  }
}

TEST(SqlScriptTest, EmbeddedScriptsAreTheSchemaFiles) {
  const std::vector<std::string_view> expected = {"library.sql", "servlog.sql", "users.sql", "weblog.sql"};
  ASSERT_EQ(embeddedSqlScriptNames(), expected);
  for (std::string_view name : expected) {
    SCOPED_TRACE(name);
    const std::string source = test::readFile(std::string(OSTREL_SQL_DIR) + "/" + std::string(name));
    EXPECT_EQ(embeddedSqlScript(name), source);
    EXPECT_FALSE(splitSqlScript(embeddedSqlScript(name)).empty());
  }
  EXPECT_TRUE(embeddedSqlScript("missing.sql").empty());
}

}  // namespace
}  // namespace ostrel::setup
