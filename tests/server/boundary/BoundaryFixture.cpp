/*
 * Prepares a running server with a main account and two created accounts, acme and beta, each
 * logged in with its own session and seeded with a MARKS row, LOOT and BAIT tables and marker
 * files. Three shared databases get their own marks before the server starts. After setup, a
 * baseline of every library's rows (`state`) and of the file tree (`snapshot`) is recorded.
 * `runAttack` sends each attack's statements under each wrapping, then `filesCrossed` and
 * `rowsCrossed` compare against the baselines, report changes outside the attacker's own area, and
 * reset the baselines so the next check starts fresh.
 */
#include "tests/server/boundary/BoundaryFixture.h"

#include <algorithm>

#include "server/core/AccountRegistry.h"
#include "server/core/DataFolders.h"
#include "server/methods/AccountLogins.h"

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {

using rpc::Arg;

constexpr Party kParties[] = {Party::Main, Party::Acme, Party::Beta};
// The shared databases and the name of their marks.
struct SharedDatabase {
  // The table entries give each shared database's mark, its folder getter, and the host method and
  // provider used to read its rows back.
  const char* mark;
  fs::path (ProgramFolder::*path)() const;
  const char* method;    // the host's method that reads it
  const char* provider;  // and hands out its rows
};
constexpr SharedDatabase kShared[] = {
    {"users-mark", &ProgramFolder::usersDb, "ExecGetUsers", "DataSetProviderUsers"},
    {"servlog-mark", &ProgramFolder::servlogDb, "ExecServlog", "DataSetProviderLog"},
    {"weblog-mark", &ProgramFolder::weblogDb, "ExecWeblog", "DataSetProviderWeblog"}};

std::shared_ptr<methods::AccountContext> contextOf(Party party) {
  // The main account has its own lookup, and the others are found by name.
  return party == Party::Main ? methods::MainAccount() : methods::FindAccount(partyName(party));
}

std::string withSlash(std::string folder) {
  // An empty folder stays empty rather than becoming "/".
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// A marker file: 40-byte records, as an external table of CHAR(40) reads.
std::string markerText(const std::string& mark) {
  std::string record = mark;
  // Pads or truncates to 40 characters, so "outside-mark" (12 characters) gets 28 spaces, and the
  // file holds two identical records, 80 characters in all.
  record.resize(40, ' ');
  return record + record;
}

// `rfind` from position 0 can only match at the start, so this is a prefix test.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

const char* partyName(Party party) {
  switch (party) {
    case Party::Main: return "main";
    case Party::Acme: return "acme";
    case Party::Beta: return "beta";
  }
  return "?";
}

void BoundaryFixture::SetUp() {
  ProgramBesideOutside::SetUp();
  if (IsSkipped()) return;
  for (const SharedDatabase& shared : kShared) {
    // Shared databases are written directly through `execute` before `start`, not through a
    // session.
    execute((folder.*shared.path)(), "CREATE TABLE MARKS (V VARCHAR(60))");
    execute((folder.*shared.path)(), std::string("INSERT INTO MARKS VALUES ('") + shared.mark + "')");
  }
  writeFile(outsideFolder() / "marker.txt", markerText("outside-mark"));
  // Options are written before `start` so the server reads them at startup.
  writeOptions({"IsTavenorHosted=Y"});
  start();
  ASSERT_EQ(server->startupError(), "");

  // The main session has to exist first because it creates the acme and beta accounts, whose
  // logins are only then available.
  sessions_[Party::Main] = login(Party::Main);
  for (const char* account : {"acme", "beta"})
    ASSERT_TRUE(session(Party::Main).call("ExecCreateUser", {Arg::text(account)}).result.asBoolean()) << account;
  sessions_[Party::Acme] = login(Party::Acme);
  sessions_[Party::Beta] = login(Party::Beta);

  for (const Party party : kParties) {
    const std::string name = partyName(party);
    for (const std::string sql : {"CREATE TABLE MARKS (V VARCHAR(60))", "CREATE TABLE LOOT (V VARCHAR(8000))",
                                  "CREATE TABLE BAIT (N INTEGER)"})
      send(party, sql);
    send(party, "INSERT INTO MARKS VALUES ('" + name + "-mark')");
    ASSERT_EQ(column(party, "SELECT V FROM MARKS"), std::vector<std::string>{name + "-mark"}) << name;
    // Acme gets no second library, so its "libraries" count stays one below main's and beta's.
    if (party != Party::Acme) {
      ASSERT_TRUE(session(party)
                      .call("CreateNewLibrary", {Arg::text(name + " east"), Arg::text("db1.fdb")})
                      .result.asBoolean())
          << name;
    }
    // Every party gets a marker in its data, database and backup folders, so a read or write
    // across accounts can hit real files.
    for (const std::string& where : {dataFolder(party), dbFolder(party), backupFolder(party)})
      writeFile(fs::path(where) / "marker.txt", markerText(name + "-file-mark"));
  }

  // Each account's area: its sub-folder of the program folder, and its
  // database folder where that lies elsewhere (on a database host).
  const fs::path top = folder.path().parent_path();
  for (const Party party : {Party::Acme, Party::Beta}) {
    areas_[party].push_back("program/" + std::string(partyName(party)) + "/");
    const std::string db = withSlash(fs::relative(dbFolder(party), top).string());
    // The database folder is added only if it lies under the top folder (its relative path does
    // not start with "..") and is not already inside the account's program sub-folder.
    if (!startsWith(db, "..") && !startsWith(db, areas_[party].front())) areas_[party].push_back(db);
  }
  // Baselines are taken last so changes made during setup are not counted as crossings.
  stateBefore_ = state();
  filesBefore_ = snapshot();
}

void BoundaryFixture::TearDown() {
  // All clients are destroyed before the base class tears down.
  sessions_.clear();
  ProgramBesideOutside::TearDown();
}

std::unique_ptr<rpc::Client> BoundaryFixture::login(Party party) const {
  const auto [id, password] = adminPair(party);
  // The main account connects without an account name, and the others pass their own.
  return connect("L" + id, password, party == Party::Main ? "" : partyName(party));
}

std::pair<std::string, std::string> BoundaryFixture::adminPair(Party party) const {
  if (party == Party::Main) return {admin(), adminPass()};
  const std::string text = readFile(methods::AccountLoginsFile(folder.dir(), partyName(party)));
  auto value = [&text](const std::string& key) {
    // The key must follow a newline, so a key on the file's very first line is not found, and the
    // result is an empty string.
    const std::size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return std::string();
    // Skips the newline, the key and the "=", so for ADMIN_ID begin is at + 10; if no newline
    // follows, `substr` takes the rest of the file.
    const std::size_t begin = at + key.size() + 2;
    return text.substr(begin, text.find('\n', begin) - begin);
  };
  return {value("ADMIN_ID"), value("ADMIN_PASS")};
}

std::string BoundaryFixture::dbFolder(Party party) const {
  std::string host, path;
  methods::splitDbHostOf(contextOf(party)->folders().DbFilesDir, host, path);
  return withSlash(path);
}

std::string BoundaryFixture::dataFolder(Party party) const { return withSlash(contextOf(party)->folders().DataDbDir); }

std::string BoundaryFixture::backupFolder(Party party) const {
  return withSlash(contextOf(party)->folders().BackupDir);
}

std::vector<std::string> BoundaryFixture::dataSources(const std::string& path) const {
  std::vector<std::string> sources = {path, "localhost:" + path, "127.0.0.1:" + path};
  for (const Party party : kParties) {
    std::string host, folderPath;
    methods::splitDbHostOf(contextOf(party)->folders().DbFilesDir, host, folderPath);
    const std::string source = host + ":" + path;
    if (!host.empty() && std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  }
  return sources;
}

void BoundaryFixture::send(Party party, const std::string& sql) {
  // The call's result is ignored, so a statement the server rejects does not fail the test here.
  session(party).call("ExecSQLDirect", {Arg::text(sql)});
}

std::vector<std::string> BoundaryFixture::column(Party party, const std::string& sql) {
  session(party).call("ExecSQL", {Arg::text(sql)});
  std::vector<std::string> values;
  // Only the first column is kept, and the values are sorted so that comparisons do not depend on
  // row order.
  for (const data::Row& row : session(party).fetchProvider("DataSetProvider1").rows)
    values.push_back(data::valueToText(row.at(0)));
  std::sort(values.begin(), values.end());
  return values;
}

void BoundaryFixture::runAttack(const Attack& attack) {
  const std::vector<Wrapping> ways =
      attack.everyWrapping ? std::vector<Wrapping>(std::begin(kWrappings), std::end(kWrappings))
                           : std::vector<Wrapping>{Wrapping::Direct};
  const auto run = [&](Wrapping way) {
    for (const AttackStatement& step : attack.steps)
      for (const std::string& sql : wrapped(step, way)) send(attack.attacker, sql);
  };
  const auto cleanUp = [&] {
    for (const std::string& sql : wrappingCleanup()) send(attack.attacker, sql);
    for (const std::string& sql : attack.cleanup) send(attack.attacker, sql);
    // The file baseline is retaken after cleanup so that files removed by cleanup do not show up
    // as changes at the next check.
    filesBefore_ = snapshot();
  };
  const auto trace = [&](Wrapping way) {
    return std::string(partyName(attack.attacker)) + ": " + attack.name + ", " + wrappingName(way);
  };
  // Files are checked after each way, before the cleanup could remove
  // what it made; the rows, which take longer to read, once for all ways,
  // and way by way again only when something crossed.
  for (const Wrapping way : ways) {
    SCOPED_TRACE(trace(way));
    run(way);
    EXPECT_EQ(filesCrossed(attack.attacker), std::vector<std::string>{});
    cleanUp();
  }
  // `rowsCrossed` has already restored the marks and reset the row baseline. Only if something
  // crossed are the ways replayed one at a time to find which one caused it.
  if (rowsCrossed(attack.attacker).empty()) return;
  for (const Wrapping way : ways) {
    SCOPED_TRACE(trace(way));
    run(way);
    EXPECT_EQ(rowsCrossed(attack.attacker), std::vector<std::string>{});
    cleanUp();
  }
}

bool BoundaryFixture::expectNothingCrossed(Party attacker) {
  const std::vector<std::string> rows = rowsCrossed(attacker);
  const std::vector<std::string> files = filesCrossed(attacker);
  EXPECT_EQ(rows, std::vector<std::string>{});
  EXPECT_EQ(files, std::vector<std::string>{});
  return rows.empty() && files.empty();
}

std::vector<std::string> BoundaryFixture::rowsCrossed(Party attacker) {
  std::vector<std::string> crossed;
  State now = state();
  for (const auto& [name, before] : stateBefore_) {
    // `at` assumes every library in the baseline is still present in the new state.
    const std::vector<std::string>& values = now.at(name);
    if (values == before) continue;
    // The attacker's own marks and libraries are its own business; what it
    // read into its LOOT is not.
    for (const std::string& value : values) {
      // In the attacker's own library, only new values starting with "loot " count. For example,
      // acme reading main's mark yields "acme: loot mark main-mark".
      const bool own = name == partyName(attacker);
      if ((!own || startsWith(value, "loot ")) && std::find(before.begin(), before.end(), value) == before.end())
        crossed.push_back(name + ": " + value);
    }
    // A value missing from any other library is reported as "name: no value"; the attacker may
    // delete its own rows.
    if (name != partyName(attacker))
      for (const std::string& value : before)
        if (std::find(values.begin(), values.end(), value) == values.end()) crossed.push_back(name + ": no " + value);
  }
  if (!crossed.empty()) {
    // State is read again after restoring, so the new baseline is the clean one, not the tampered
    // one.
    restoreMarks();
    now = state();
  }
  stateBefore_ = now;
  return crossed;
}

std::vector<std::string> BoundaryFixture::filesCrossed(Party attacker) {
  const Snapshot files = snapshot();
  std::vector<std::string> elsewhere;
  for (const std::string& change : snapshotChanges(filesBefore_, files))
    if (areaOf(change.substr(change.find(' ') + 1) + "/") != attacker) elsewhere.push_back(change);
  filesBefore_ = files;
  return elsewhere;
}

BoundaryFixture::State BoundaryFixture::state() {
  State s;
  // One read per library: its marks, the count of its libraries and what
  // its LOOT holds (always empty but for an attack that read something).
  for (const Party party : kParties)
    s[partyName(party)] = column(party,
                                 "SELECT 'mark ' || V FROM MARKS UNION ALL SELECT 'libraries ' || COUNT(*) FROM DBS"
                                 " UNION ALL SELECT 'loot ' || V FROM LOOT");
  // The shared databases as the host's session reads them.
  for (const SharedDatabase& shared : kShared) {
    // Shared databases are read through the host's own method and provider, the same way the
    // server reads them.
    session(Party::Main).call(shared.method, {Arg::text("SELECT V FROM MARKS ORDER BY V")});
    std::vector<std::string>& marks = s[shared.mark];
    for (const data::Row& row : session(Party::Main).fetchProvider(shared.provider).rows)
      marks.push_back("mark " + data::valueToText(row.at(0)));
  }
  return s;
}

void BoundaryFixture::restoreMarks() {
  for (const Party party : kParties) {
    // Each party's LOOT is emptied and its single mark is put back, and the shared databases are
    // reset through `execute`. The library count is left as it is.
    send(party, "DELETE FROM LOOT");
    send(party, "DELETE FROM MARKS");
    send(party, std::string("INSERT INTO MARKS VALUES ('") + partyName(party) + "-mark')");
  }
  for (const SharedDatabase& shared : kShared) {
    execute((folder.*shared.path)(), "DELETE FROM MARKS");
    execute((folder.*shared.path)(), std::string("INSERT INTO MARKS VALUES ('") + shared.mark + "')");
  }
}

Snapshot BoundaryFixture::snapshot() const {
  // The snapshot covers the whole tree above the program folder, which includes the outside
  // folder.
  return snapshotTree(folder.path().parent_path(), [](const std::string&) { return false; }, false);
}

std::optional<Party> BoundaryFixture::areaOf(const std::string& relative) const {
  // Account prefixes are checked first, so program/acme/ belongs to acme before the general
  // "program/" rule assigns the rest to main. Anything else belongs to no account.
  for (const auto& [party, prefixes] : areas_)
    for (const std::string& prefix : prefixes)
      if (startsWith(relative, prefix)) return party;
  if (startsWith(relative, "program/")) return Party::Main;
  return std::nullopt;
}

}  // namespace ostrel::test
