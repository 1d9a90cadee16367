// Hostile identifiers and values against the methods that name columns,
// generators and providers, and hostile text against the methods that
// run the client's own SQL: identifiers that name no column, generator or
// exported provider are refused with an error and change nothing; values
// are used as values; no text ends the session or stops the server.

#include <climits>
#include <set>

#include "platform/data/DataPacket.h"
#include "platform/text/Utf8.h"
#include "tests/probes/ProbeFixture.h"
#include "tests/probes/ProbeTable.h"

namespace ostrel::test {
namespace {

using rpc::Arg;

class ValueProbe : public ProbeFixture {
 protected:
  std::vector<data::Row> rowsOf(const std::string& sql) const { return query(proberLibraryDb(), sql); }
  std::string generatorValue(const std::string& name) const {
    return text(rowsOf("SELECT GEN_ID(" + name + ", 0) FROM RDB$DATABASE").at(0).at(0));
  }
  std::string counts() const {
    std::string all;
    for (const char* table : {"LIBRARY", "LIB_COPIES", "LIBRARY_NEW", "DBS", "OPTIONS"})
      all += text(rowsOf(std::string("SELECT COUNT(*) FROM ") + table).at(0).at(0)) + " ";
    return all;
  }
  // ExecMoveNewItem with the given text arguments and barcode options.
  struct Move {
    int id = 0;
    std::string ibc = "BARCODE", isbn = "ISBN", title = "TITLE", model = "MODEL", modelNr = "MODEL_NR";
    std::string prefix = "P";
    int length = 6;
  };
  rpc::CallResult move(const Move& m) {
    return prober->call("ExecMoveNewItem",
                        {Arg::integer(0), Arg::integer(0), Arg::integer(0), Arg::integer(m.id), Arg::text(m.ibc),
                         Arg::integer(0), Arg::text(m.isbn), Arg::text(m.title), Arg::text(m.model),
                         Arg::text(m.modelNr), Arg::text(m.prefix), Arg::integer(m.length), Arg::boolean(false)});
  }
  int addNewItem(const std::string& title) {
    execute(proberLibraryDb(), "INSERT INTO LIBRARY_NEW (ID, TITLE, ISBN) VALUES (0, '" + title + "', NULL)");
    return std::stoi(text(rowsOf("SELECT MAX(ID) FROM LIBRARY_NEW").at(0).at(0)));
  }
};

TEST_P(ValueProbe, IdentifiersMustNameWhatTheyNameAndValuesStayValues) {
  CaseCount count("identifiers and values");
  const std::vector<Hostile> all = hostile();

  // Values come back as sent; text results are UTF-8 on the wire, so bytes
  // that are not come back as U+FFFD.
  for (const Hostile& h : all) {
    count.add("EchoString", 0);
    EXPECT_TRUE(prober->call("EchoString", {Arg::text(h.text)}).result.asText() == text::toValidUtf8(h.text))
        << h.label;
  }

  // Generators: a name that is no generator of the library reads nothing
  // and sets nothing; `db` is not used; a value that is not a number sets
  // nothing.
  const std::string libraryGen = generatorValue("LIBRARY_GEN");
  const std::string dbsGen = generatorValue("DBS_GEN");
  std::vector<Hostile> numbers = all;
  for (const char* n : {"-1", "99999999999", "2147483648", "1e3", " 5", "5;", "0x10", "5 --", "5' OR '1'='1"})
    numbers.push_back({std::string("number ") + n, n, std::nullopt});
  for (const Hostile& h : all) {
    count.add("ResetId", 0);
    EXPECT_EQ(prober->call("ResetId", {Arg::text(h.text), Arg::text(""), Arg::text("")}).result.asText(), "")
        << caseName("ResetId", 0, h.label);
    const std::string error = callError(*prober, "ResetId", {Arg::text(h.text), Arg::text(""), Arg::text("7")});
    if (!text::isValidUtf8(h.text)) {
      EXPECT_NE(error, "(no error)") << h.label;
    } else {
      EXPECT_NE(error.find("does not exist"), std::string::npos) << h.label << ": " << error;
    }
    count.add("ResetId", 1);
    EXPECT_EQ(prober->call("ResetId", {Arg::text("LIBRARY"), Arg::text(h.text), Arg::text("")}).result.asText(),
              libraryGen)
        << caseName("ResetId", 1, h.label);
  }
  for (const Hostile& h : numbers) {
    count.add("ResetId", 2);
    EXPECT_EQ(prober->call("ResetId", {Arg::text("DBS"), Arg::text(""), Arg::text(h.text)}).result.asText(), dbsGen)
        << caseName("ResetId", 2, h.label);
  }
  EXPECT_EQ(generatorValue("LIBRARY_GEN"), libraryGen);
  EXPECT_EQ(generatorValue("DBS_GEN"), dbsGen);

  // New-item transfer: column names must name columns; the model names
  // are not used; barcode options are values.
  const int id = addNewItem("Probe item");
  const std::string countsBefore = counts();
  for (const Hostile& h : all) {
    for (int arg : {4, 6, 7}) {
      Move m;
      m.id = id;
      (arg == 4 ? m.ibc : arg == 6 ? m.isbn : m.title) = h.text;
      count.add("ExecMoveNewItem", arg);
      try {
        move(m);
        ADD_FAILURE() << caseName("ExecMoveNewItem", arg, h.label) << ": accepted";
      } catch (const rpc::RemoteError& e) {
        if (text::isValidUtf8(h.text) && h.text.find('\0') == std::string::npos) {
          EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos)
              << caseName("ExecMoveNewItem", arg, h.label) << ": " << e.what();
        }
      }
    }
    for (int arg : {8, 9}) {
      Move m;
      m.id = id + 1000;  // no such row: nothing is written
      (arg == 8 ? m.model : m.modelNr) = h.text;
      count.add("ExecMoveNewItem", arg);
      EXPECT_FALSE(move(m).result.asBoolean()) << caseName("ExecMoveNewItem", arg, h.label);
    }
  }
  EXPECT_EQ(counts(), countsBefore);
  // Barcode prefixes and lengths: a code that fits the column is written as
  // made; one that cannot fit writes nothing, however long it asks to be.
  for (const Hostile& h : all) {
    Move m;
    m.id = addNewItem("Prefix item");
    m.prefix = h.text;
    count.add("ExecMoveNewItem", 10);
    const bool fits = text::isValidUtf8(h.text) && h.text.find('\0') == std::string::npos && h.text.size() + 6 <= 40;
    const std::string before = counts();
    bool written = false;
    try {
      written = move(m).result.asBoolean();
    } catch (const rpc::RemoteError& e) {
      ADD_FAILURE() << caseName("ExecMoveNewItem", 10, h.label) << ": " << e.what();
    }
    if (h.text.find('\0') == std::string::npos) {
      EXPECT_EQ(written, fits) << caseName("ExecMoveNewItem", 10, h.label);
    }
    if (written) {
      const auto codes = rowsOf("SELECT BARCODE FROM LIB_COPIES WHERE ID = (SELECT MAX(ID) FROM LIB_COPIES)");
      EXPECT_EQ(text(codes.at(0).at(0)).substr(0, h.text.size()), h.text) << h.label;
    } else {
      EXPECT_EQ(counts(), before) << caseName("ExecMoveNewItem", 10, h.label);
    }
  }
  for (const int length : {INT_MAX, 1 << 24, 41, -1, INT_MIN}) {
    Move m;
    m.id = addNewItem("Length item");
    m.length = length;
    count.add("ExecMoveNewItem", 11);
    const std::string before = counts();
    const bool written = move(m).result.asBoolean();
    EXPECT_EQ(written, length <= 39) << length;
    if (!written) {
      EXPECT_EQ(counts(), before) << length;
    }
  }

  // Providers: only exported providers by their exact name.
  for (const Hostile& h : all) {
    count.add("fetchProvider", 0);
    try {
      prober->fetchProvider(h.text);
      ADD_FAILURE() << caseName("fetchProvider", 0, h.label) << ": accepted";
    } catch (const rpc::RemoteError& e) {
      // The name comes back escaped and cut, so the reply stays one short line.
      const std::string error = e.what();
      EXPECT_NE(error.find("is not exported"), std::string::npos) << h.label << ": " << error.substr(0, 200);
      EXPECT_LT(error.size(), 400u) << h.label;
      EXPECT_EQ(error.find_first_of(std::string("\n\r\0", 3)), std::string::npos) << h.label;
    }
    count.add("applyUpdates", 0);
    EXPECT_THROW(prober->applyUpdates(h.text, data::Delta{}, 0), rpc::RemoteError) << h.label;
  }
  EXPECT_THROW(prober->fetchProvider("DataSetProviderLocal"), rpc::RemoteError);

  // The client's own SQL runs as sent; text that is no statement fails
  // quietly (these methods report nothing) and the session goes on.
  const std::vector<std::string> sqlMethods = {
      "ExecSQL",     "ExecSQLTmp",    "ExecSQLTmp2",   "ExecSQLBlank",       "ExecSQLLocal",
      "ExecSQLUsers", "ExecGetUsers", "ExecServlog",   "ExecWeblog",         "ExecSQLDirect",
      "ExecSQLBlankDirect", "ExecDeleteOrUpdateQuery"};
  std::vector<Hostile> statements = all;
  statements.push_back({"two statements", "SELECT 1 FROM RDB$DATABASE; DROP TABLE DBS", std::nullopt});
  statements.push_back({"64 KiB statement", "SELECT '" + std::string(64 << 10, 'x') + "' FROM RDB$DATABASE", std::nullopt});
  // The host's own databases refuse an account's session outright.
  const std::set<std::string> hostOnly = {"ExecSQLUsers", "ExecGetUsers", "ExecServlog", "ExecWeblog"};
  for (const Hostile& h : statements) {
    for (const std::string& method : sqlMethods) {
      count.add(method, 0);
      if (hosted() && hostOnly.count(method)) {
        EXPECT_THROW(prober->call(method, {Arg::text(h.text)}), rpc::RemoteError) << caseName(method, 0, h.label);
        continue;
      }
      EXPECT_NO_THROW(prober->call(method, {Arg::text(h.text)})) << caseName(method, 0, h.label);
    }
    for (const bool blank : {false, true}) {
      count.add("ExecuteDirect", 0);
      EXPECT_NO_THROW(prober->call("ExecuteDirect", {Arg::text(h.text), Arg::boolean(blank)}))
          << caseName("ExecuteDirect", 0, h.label);
    }
  }
  EXPECT_EQ(prober->call("EchoString", {Arg::text("alive")}).result.asText(), "alive");
  EXPECT_FALSE(rowsOf("SELECT COUNT(*) FROM DBS").empty());
  expectNothingElseChanged();
}

INSTANTIATE_TEST_SUITE_P(Accounts, ValueProbe, ::testing::Values(Prober::Main, Prober::Hosted), proberName);

}  // namespace
}  // namespace ostrel::test
