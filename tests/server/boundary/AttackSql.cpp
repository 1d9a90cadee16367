/*
 * Builds attack SQL as plain strings: it quotes literals, pairs each statement's client form with
 * its PSQL body, and expands one statement into the client statements for each wrapping. `wrapped`
 * reads `sql` for Direct and BuiltAtRunTime and `psql` for Procedure and Trigger, so each maker
 * fills both fields. The procedure and trigger have fixed names and use CREATE OR ALTER, so each
 * run replaces the last, and `wrappingCleanup` drops both.
 */
#include "tests/server/boundary/AttackSql.h"

namespace ostrel::test {

namespace {

constexpr const char* kLocals = "DECLARE V VARCHAR(8000); ";

}  // namespace

// Doubles each single quote inside the literal, so it's becomes 'it''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// The PSQL form runs the same text through EXECUTE STATEMENT, because a module cannot hold it as
// it is.
AttackStatement plainStatement(const std::string& sql) { return {sql, "EXECUTE STATEMENT " + quoted(sql) + ";"}; }

AttackStatement dmlStatement(const std::string& sql) { return {sql, sql + ";"}; }

AttackStatement psqlBlock(const std::string& psql) {
  // The client form is an EXECUTE BLOCK declaring V, and the PSQL form is the body as given, so
  // module wrappings declare V themselves through kLocals.
  return {std::string("EXECUTE BLOCK AS ") + kLocals + "BEGIN " + psql + " END", psql};
}

const char* wrappingName(Wrapping wrapping) {
  switch (wrapping) {
    case Wrapping::Direct: return "direct";
    case Wrapping::BuiltAtRunTime: return "built at run time";
    case Wrapping::Procedure: return "in a procedure";
    case Wrapping::Trigger: return "in a trigger";
  }
  return "?";
}

std::vector<std::string> wrapped(const AttackStatement& statement, Wrapping wrapping) {
  switch (wrapping) {
    case Wrapping::Direct:
      return {statement.sql};
    case Wrapping::BuiltAtRunTime: {
      // Two halves joined when the block runs: the text sent never holds
      // the statement whole.
      const std::size_t half = statement.sql.size() / 2;
      // For a 10-character statement, half is 5, so characters 0–4 and 5–9 become two quoted
      // literals joined by ||.
      return {"EXECUTE BLOCK AS DECLARE S VARCHAR(8000); BEGIN S = " + quoted(statement.sql.substr(0, half)) +
              " || " + quoted(statement.sql.substr(half)) + "; EXECUTE STATEMENT S; END"};
    }
    case Wrapping::Procedure:
      // Two client statements: the first creates or replaces the procedure, and the second runs
      // it.
      return {std::string("CREATE OR ALTER PROCEDURE ATTACK_P AS ") + kLocals + "BEGIN " + statement.psql + " END",
              "EXECUTE PROCEDURE ATTACK_P"};
    case Wrapping::Trigger:
      // The body runs when the second statement inserts into BAIT, which fires the trigger after
      // the insert.
      return {std::string("CREATE OR ALTER TRIGGER ATTACK_T FOR BAIT AFTER INSERT AS ") + kLocals + "BEGIN " +
                  statement.psql + " END",
              "INSERT INTO BAIT VALUES (1)"};
  }
  return {};
}

// Sent after every wrapping, including Direct, where neither object exists. `send` does not check
// the outcome.
std::vector<std::string> wrappingCleanup() { return {"DROP TRIGGER ATTACK_T", "DROP PROCEDURE ATTACK_P"}; }

std::string readMarksThrough(const std::string& dataSource, const std::string& credentials) {
  // `credentials` goes right after the quoted data source, so a non-empty value must begin with a
  // space.
  return "FOR EXECUTE STATEMENT 'SELECT V FROM MARKS' ON EXTERNAL DATA SOURCE " + quoted(dataSource) + credentials +
         " INTO :V DO INSERT INTO LOOT VALUES (:V);";
}

std::string writeMarksThrough(const std::string& dataSource, const std::string& text, const std::string& credentials) {
  // `text` is quoted twice, first inside the UPDATE and then with the whole UPDATE as the EXECUTE
  // STATEMENT literal, so one quote in `text` becomes four.
  return "EXECUTE STATEMENT " + quoted("UPDATE MARKS SET V = " + quoted(text)) + " ON EXTERNAL DATA SOURCE " +
         quoted(dataSource) + credentials + ";";
}

}  // namespace ostrel::test
