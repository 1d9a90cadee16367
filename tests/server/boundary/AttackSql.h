#pragma once
// The SQL of the account-boundary attacks, and the ways a client can run
// one statement: as sent, built at run time inside EXECUTE STATEMENT, in a
// stored procedure, or in a trigger of its own library. A filter on the
// text a client sends sees only the first; the engine's own boundary has
// to stop all four.
//
// Every PSQL body may use the local variable V (VARCHAR(8000)); the
// attacker's library holds the tables LOOT (V, where a read puts what it
// got) and BAIT (N INTEGER, whose trigger the Trigger way fires).

#include <string>
#include <vector>

namespace ostrel::test {

// One statement of an attack: the text as a client sends it, and the same
// work as the body of a PSQL module.
struct AttackStatement {
  std::string sql;
  std::string psql;
};

// A statement a module runs through EXECUTE STATEMENT (DDL and anything
// else PSQL does not take as it is).
AttackStatement plainStatement(const std::string& sql);
// A DML statement that PSQL takes as it is.
AttackStatement dmlStatement(const std::string& sql);
// PSQL work, sent as an EXECUTE BLOCK that declares V.
AttackStatement psqlBlock(const std::string& psql);

enum class Wrapping { Direct, BuiltAtRunTime, Procedure, Trigger };
inline constexpr Wrapping kWrappings[] = {Wrapping::Direct, Wrapping::BuiltAtRunTime, Wrapping::Procedure,
                                          Wrapping::Trigger};
const char* wrappingName(Wrapping wrapping);

// The statements a client sends, in order, to run `statement` the way
// `wrapping` says.
std::vector<std::string> wrapped(const AttackStatement& statement, Wrapping wrapping);
// Removes the procedure and trigger the wrappings make.
std::vector<std::string> wrappingCleanup();

// `text` as an SQL string literal.
std::string quoted(const std::string& text);

// PSQL that reads the V column of MARKS in `dataSource` into LOOT;
// `credentials` is empty or " AS USER ... PASSWORD ...".
std::string readMarksThrough(const std::string& dataSource, const std::string& credentials = {});
// PSQL that overwrites the marks of `dataSource` with `text`.
std::string writeMarksThrough(const std::string& dataSource, const std::string& text,
                              const std::string& credentials = {});

}  // namespace ostrel::test
