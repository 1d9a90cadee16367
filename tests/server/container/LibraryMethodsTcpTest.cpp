// Statistics, generators, the new-item transfer and the definition
// catalogues as a client program reaches them: over TCP through the
// container, with real logins, in hosted accounts, from several sessions
// at once, and from ostrel-call.

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "platform/text/IniFile.h"
#include "tests/server/container/ContainerFixture.h"

namespace fs = std::filesystem;

namespace ostrel::test {
namespace {

using rpc::Arg;

// SetUp starts the server and requires a clean start-up, so every test begins with a listening
// container.
class LibraryMethodsTcpTest : public ContainerFixture {
 protected:
  void SetUp() override {
    ContainerFixture::SetUp();
    start();
    ASSERT_EQ(server->startupError(), "");
  }
  // Shadows ContainerFixture::admin(), which gives the login name, so the qualified call is needed
  // inside.
  std::unique_ptr<rpc::Client> admin() const { return connect("L" + ContainerFixture::admin(), adminPass()); }

  // ExecMoveNewItem with the counters at 0; the result and the counters.
  static std::vector<std::string> move(rpc::Client& client, int id, int mode, const std::string& prefix,
                                       int length) {
    // Sends thirteen arguments, with the three counters first at 0. The result and each out
    // parameter are turned into display text. For example, a successful move of row 1 gives
    // {"True", "1", "1", "1"}.
    const rpc::CallResult r = client.call(
        "ExecMoveNewItem", {Arg::integer(0), Arg::integer(0), Arg::integer(0), Arg::integer(id),
                            Arg::text("BARCODE"), Arg::integer(mode), Arg::text("ISBN"), Arg::text("TITLE"),
                            Arg::text(""), Arg::text(""), Arg::text(prefix), Arg::integer(length), Arg::boolean(false)});
    std::vector<std::string> out{r.result.toDisplayText()};
    for (const Arg& counter : r.outs) out.push_back(counter.toDisplayText());
    return out;
  }

  // Callers append file names to this path directly, as in dataDir() + "Loans.rpt".
  std::string dataDir() const { return methods::MainAccount()->folders().DataDbDir; }
};

TEST_F(LibraryMethodsTcpTest, StatisticsFieldListsAndGeneratorsAnswerWithTheirOutParameters) {
  execute(folder.libraryDb(), "INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'A')");
  execute(folder.libraryDb(), "INSERT INTO LOAN (ID, DUEDATE) VALUES (0, DATEADD(-3 DAY TO CURRENT_DATE))");
  auto client = admin();

  const rpc::CallResult stats = client->call("GetMainStats", {});
  ASSERT_EQ(stats.outs.size(), 5u);
  std::vector<int> counts;
  for (const Arg& a : stats.outs) counts.push_back(a.asInteger());
  // One LIBRARY row and one loan that is three days past due produce the five out counts 1, 0, 0,
  // 1, 1.
  EXPECT_EQ(counts, (std::vector<int>{1, 0, 0, 1, 1}));

  const rpc::CallResult fields = client->call("GetTableFieldNames", {});
  ASSERT_EQ(fields.outs.size(), 2u);
  // Each field list is CRLF-separated. The first begins with a "<B>" header line, and the second
  // ends with the last column of RESERVE.
  EXPECT_TRUE(fields.outs[0].asText().starts_with("<B>\r\nID\r\n"));
  EXPECT_TRUE(fields.outs[1].asText().ends_with("\r\nNOTES\r\n"));  // the last column of RESERVE

  // Resetting LIBRARY to 500 returns the new value. With an unknown name and no value, the call
  // returns an empty string.
  EXPECT_EQ(client->call("ResetId", {Arg::text("LIBRARY"), Arg::text("db.fdb"), Arg::text("500")}).result.asText(),
            "500");
  EXPECT_EQ(client->call("ResetId", {Arg::text("NOPE"), Arg::text(""), Arg::text("")}).result.asText(), "");
  try {
    // An unknown name given together with a value fails the call with the server's "does not
    // exist" message.
    client->call("ResetId", {Arg::text("NOPE'; --"), Arg::text(""), Arg::text("1")});
    FAIL() << "an unknown generator must fail the call";
  } catch (const rpc::RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  // The session goes on after the error.
  EXPECT_EQ(client->call("ResetId", {Arg::text("LIBRARY_GEN"), Arg::text(""), Arg::text("")}).result.asText(), "500");
}

TEST_F(LibraryMethodsTcpTest, TransferReturnsItsCountersAndRefusesUnknownColumns) {
  execute(folder.libraryDb(), "INSERT INTO LIBRARY_NEW (ID, TITLE, ISBN) VALUES (0, 'Dune', '978-1')");
  auto client = admin();
  // Row 1 in mode 0 succeeds. Running it again in mode 2 fails, and so does row 99, which does not
  // exist. The single copy gets barcode "D0001": prefix D followed by the number padded to length
  // 4.
  EXPECT_EQ(move(*client, 1, 0, "D", 4), (std::vector<std::string>{"True", "1", "1", "1"}));
  EXPECT_EQ(move(*client, 1, 2, "D", 4), (std::vector<std::string>{"False", "0", "0", "0"}));
  EXPECT_EQ(move(*client, 99, 0, "D", 4), (std::vector<std::string>{"False", "0", "0", "0"}));
  try {
    client->call("ExecMoveNewItem",
                 {Arg::integer(0), Arg::integer(0), Arg::integer(0), Arg::integer(1), Arg::text("BARCODE"),
                  Arg::integer(0), Arg::text("ISBN"), Arg::text("TITLE' OR ''='"), Arg::text(""), Arg::text(""),
                  Arg::text("D"), Arg::integer(4), Arg::boolean(false)});
    FAIL() << "a title column that does not exist must fail the call";
  } catch (const rpc::RemoteError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  // Only the first move made a copy. Neither the failed moves nor the refused column added one.
  const auto copies = query(folder.libraryDb(), "SELECT BARCODE FROM LIB_COPIES");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0][0], data::Value(std::string("D0001")));
}

TEST_F(LibraryMethodsTcpTest, DefinitionsTravelAsStreamsAndLandInTheDataFolder) {
  auto client = admin();
  // A 200000-byte report tests a stream much larger than the small label.
  const std::string bytes(200000, 'r');
  EXPECT_TRUE(client->call("ExecUploadReport", {Arg::text("Loans"), Arg::text("Open loans"), Arg::text("Circ"),
                                                Arg::bytes(bytes)})
                  .result.asBoolean());
  EXPECT_TRUE(client->call("ExecUploadLabel", {Arg::text("Spine"), Arg::text("Spine label"), Arg::text("Labels"),
                                               Arg::bytes("lab")})
                  .result.asBoolean());
  EXPECT_EQ(readFile(dataDir() + "Loans.rpt"), bytes);
  EXPECT_EQ(readFile(dataDir() + "Spine.lab"), "lab");
  // No stream, or a name that leaves the folder: False.
  EXPECT_FALSE(client->call("ExecUploadReport", {Arg::text("X"), Arg::text(""), Arg::text("c"), Arg::stream(nullptr)})
                   .result.asBoolean());
  EXPECT_FALSE(client->call("ExecUploadReport", {Arg::text("../../escape"), Arg::text(""), Arg::text("c"),
                                                 Arg::bytes("x")})
                   .result.asBoolean());
  EXPECT_FALSE(client->call("ExecDeleteLabel", {Arg::text("/etc/passwd"), Arg::text("c")}).result.asBoolean());

  EXPECT_TRUE(client->call("ExecUploadStat", {Arg::text("SELECT 1\r\nFROM RDB$DATABASE"), Arg::text("One"),
                                              Arg::text("S")})
                  .result.asBoolean());
  EXPECT_TRUE(client->call("ExecUploadCustView", {Arg::text("SELECT * FROM LOAN"), Arg::text("Loans"),
                                                  Arg::text("V")})
                  .result.asBoolean());
  // stat.ini keeps the CRLF in the SQL as escaped text behind a leading backslash. custview.ini
  // keeps single-line SQL as it is.
  EXPECT_EQ(text::IniFile(dataDir() + "stat.ini").readString("S", "One", ""), "\\SELECT 1\\r\\nFROM RDB$DATABASE");
  EXPECT_EQ(text::IniFile(dataDir() + "custview.ini").readString("V", "Loans", ""), "SELECT * FROM LOAN");

  // Deleting a report removes both the .rpt file and its entry in reports.ini under its category.
  EXPECT_TRUE(client->call("ExecDeleteReport", {Arg::text("Loans"), Arg::text("Circ")}).result.asBoolean());
  EXPECT_FALSE(fs::exists(dataDir() + "Loans.rpt"));
  EXPECT_EQ(text::IniFile(dataDir() + "reports.ini").readString("Circ", "Loans", "<none>"), "<none>");
}

TEST_F(LibraryMethodsTcpTest, ParallelTransfersShareNoItemAndNoBarcode) {
  // Rows without ISBN always make their own item, each with a title of its
  // own that is also the copy's location. Rows of four titles with an ISBN
  // join one item per title. Barcode numbers of one digit collide all the
  // time, so concurrent sessions look for free codes at once.
  constexpr int kSessions = 8;
  // With 64 rows of their own and 32 rows sharing four ISBNs, there are 96 rows, which should make
  // 64 + 4 = 68 items.
  constexpr int kOwnItems = 64;
  constexpr int kShared = 32;
  execute(folder.libraryDb(),
          "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN"
          " WHILE (I < " + std::to_string(kOwnItems) + ") DO BEGIN"
          "  INSERT INTO LIBRARY_NEW (ID, TITLE, LOCATION) VALUES (0, 'own ' || :I, 'own ' || :I);"
          "  I = I + 1; END"
          " I = 0; WHILE (I < " + std::to_string(kShared) + ") DO BEGIN"
          "  INSERT INTO LIBRARY_NEW (ID, TITLE, ISBN) VALUES (0, 'shared ' || MOD(:I, 4), 'isbn ' || MOD(:I, 4));"
          "  I = I + 1; END END");
  const int rows = kOwnItems + kShared;

  // Each next++ hands out a row id exactly once across all threads. A thread stops when it draws
  // an id above rows, so ids 1 to 96 are each moved by a single session.
  std::atomic<int> next{1};
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so errors are collected without a lock and checked after
  // the joins.
  std::vector<std::string> errors(kSessions);
  for (int s = 0; s < kSessions; ++s) {
    threads.emplace_back([&, s] {
      try {
        auto client = admin();
        for (int id = next++; id <= rows; id = next++)
          if (move(*client, id, 0, "C", 1).at(0) == "True") ++written;
      } catch (const std::exception& e) {
        errors[s] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Every row must move successfully exactly once: 96 successes.
  EXPECT_EQ(written, rows);

  // Every copy belongs to the item made from its own row.
  const auto mismatched = query(folder.libraryDb(),
                                "SELECT COUNT(*) FROM LIB_COPIES C JOIN LIBRARY L ON L.IDNO = C.IDNO"
                                " WHERE C.LOCATION STARTING WITH 'own' AND C.LOCATION <> L.TITLE");
  // COUNT(*) comes back as a 64-bit integer, so the expected Value is built from std::int64_t.
  EXPECT_EQ(mismatched[0][0], data::Value(std::int64_t{0}));
  EXPECT_EQ(query(folder.libraryDb(), "SELECT COUNT(*) FROM LIBRARY")[0][0], data::Value(std::int64_t{kOwnItems + 4}));
  // Every copy has a barcode of its own.
  const auto barcodes = query(folder.libraryDb(), "SELECT BARCODE FROM LIB_COPIES");
  ASSERT_EQ(barcodes.size(), static_cast<std::size_t>(rows));
  std::set<std::string> distinct;
  for (const auto& row : barcodes) {
    EXPECT_FALSE(data::valueToText(row[0]).empty());
    distinct.insert(data::valueToText(row[0]));
  }
  // A set of the texts that is as large as the row list means no barcode repeats.
  EXPECT_EQ(distinct.size(), barcodes.size());
}

TEST_F(LibraryMethodsTcpTest, OstrelCallReachesTheMethods) {
  auto run = [&](const std::string& args) {
    // Password and key are single-quoted for the shell, and 2>&1 merges stderr into the captured
    // output.
    const std::string command = std::string(OSTREL_CALL_PATH) + " --host 127.0.0.1 --port " +
                                std::to_string(server->port()) + " --user L" + ContainerFixture::admin() +
                                " --password '" + adminPass() + "' --key '" + methods::TransportKey() + "' " + args +
                                " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    // Reads until end of file. If popen fails, the function returns an empty string.
    for (std::size_t n; pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (pipe) ::pclose(pipe);
    return out;
  };
  // Nothing has been inserted yet, so all five counters print as 0, one "out N: value" line each.
  EXPECT_EQ(run("GetMainStats"), "out 1: 0\nout 2: 0\nout 3: 0\nout 4: 0\nout 5: 0\n");
  EXPECT_EQ(run("ExecUploadStat 's:SELECT 2 FROM RDB$DATABASE' s:Two s:S"), "True\n");
  EXPECT_EQ(text::IniFile(dataDir() + "stat.ini").readString("S", "Two", ""), "SELECT 2 FROM RDB$DATABASE");
  writeFile(folder.path() / "card.lab", "label bytes");
  // An "s:" argument is sent as text. An "f:" argument sends the named file's bytes, which end up
  // as Card.lab.
  EXPECT_EQ(run("ExecUploadLabel s:Card s:Card s:L f:" + (folder.path() / "card.lab").string()), "True\n");
  EXPECT_EQ(readFile(dataDir() + "Card.lab"), "label bytes");
}

}  // namespace
}  // namespace ostrel::test
