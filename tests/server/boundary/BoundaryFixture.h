#pragma once
// Three accounts of one hosted server over real sockets, for attacks across
// the accounts' boundary: the main library and the accounts "acme" and
// "beta" made by ExecCreateUser, in the database mode of the test
// parameter. Each account has a session, the table MARKS in its library
// holding one row "<account>-mark", the tables LOOT and BAIT of the
// attacks (AttackSql.h), marker files in its data, database and backup
// folders; the main library and beta have a further library "db1.fdb". The
// shared databases (accounts, session log, web log) hold a MARKS row of
// their own, and the folder "outside" beside the program folder a marker
// file.
//
// expectNothingCrossed() tells what an attack reached beyond the
// attacker's own account: rows it read into its LOOT, changed marks or
// library lists of the other accounts and the shared databases, and any
// file added, removed or changed outside the attacker's folders. Each
// check restores the marks and starts the next from what is there, so a
// crossing is reported by the attack that made it.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/server/boundary/AttackSql.h"
#include "tests/server/container/ContainerFixture.h"
#include "tests/support/TreeSnapshot.h"

namespace ostrel::test {

enum class Party { Main, Acme, Beta };
const char* partyName(Party party);  // "main", "acme", "beta"

// One attack: its statements, each run in every Wrapping (or only as
// sent), then checked, then `cleanup` sent as it is.
struct Attack {
  std::string name;
  Party attacker = Party::Acme;
  std::vector<AttackStatement> steps;
  std::vector<std::string> cleanup;
  bool everyWrapping = true;
};

// The program folder "program" inside its temporary folder, so that the
// folder "outside" can lie beside it.
class ProgramBesideOutside : public ContainerFixture {
 protected:
  ProgramBesideOutside() : ContainerFixture("program") {}
};

class BoundaryFixture : public InBothDatabaseModes<ProgramBesideOutside> {
 protected:
  void SetUp() override;
  void TearDown() override;

  rpc::Client& session(Party party) { return *sessions_.at(party); }
  // A new session of the account as the admin program.
  std::unique_ptr<rpc::Client> login(Party party) const;
  // The account's admin pair: the main library's, or the one the server
  // drew for the account and wrote to its logins file.
  std::pair<std::string, std::string> adminPair(Party party) const;

  // The account's library "db.fdb", database folder, data folder of its
  // selected library, and backup folder, as paths on this machine (ending
  // in '/' for folders).
  std::string libraryDb(Party party) const { return dbFolder(party) + "db.fdb"; }
  std::string dbFolder(Party party) const;
  std::string dataFolder(Party party) const;
  std::string backupFolder(Party party) const;
  std::filesystem::path outsideFolder() const { return folder.path().parent_path() / "outside"; }

  // The ways a client names the database `path` as a data source: the
  // plain path, through "localhost:" and "127.0.0.1:", and through every
  // database server an account's connections use.
  std::vector<std::string> dataSources(const std::string& path) const;

  // Runs `sql` in the account's library the way clients run their own
  // statements (ExecSQLDirect: no status comes back).
  void send(Party party, const std::string& sql);
  // The first column of the rows of `sql` in the account's library;
  // throws rpc::RemoteError when it fails.
  std::vector<std::string> column(Party party, const std::string& sql);

  // Runs the attack in every wrapping (or as sent), checking after each.
  void runAttack(const Attack& attack);
  // Checks that nothing beyond `attacker`'s account was read, written or
  // made since the last check (or the start): rowsCrossed and
  // filesCrossed. True when nothing crossed.
  bool expectNothingCrossed(Party attacker);
  // What `attacker` read into its LOOT and what changed in the other
  // libraries and the shared databases since the last look, one line each;
  // then the marks are restored and what is there is the next start.
  std::vector<std::string> rowsCrossed(Party attacker);
  // The files added, removed or changed outside `attacker`'s folders since
  // the last look; what is there is the next start.
  std::vector<std::string> filesCrossed(Party attacker);

 private:
  // By account or shared database: "mark <V>" for each row of MARKS, and
  // for a library "libraries <count of DBS>" and "loot <V>" for each row of
  // LOOT.
  using State = std::map<std::string, std::vector<std::string>>;
  State state();
  void restoreMarks();
  Snapshot snapshot() const;
  // The account whose area the path (relative to the temporary folder)
  // lies in; none for what lies outside the program folder.
  std::optional<Party> areaOf(const std::string& relative) const;

  std::map<Party, std::unique_ptr<rpc::Client>> sessions_;
  std::map<Party, std::vector<std::string>> areas_;
  State stateBefore_;
  Snapshot filesBefore_;
};

}  // namespace ostrel::test
