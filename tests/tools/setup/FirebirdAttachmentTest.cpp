#include <gtest/gtest.h>

#include <string>

#include "tests/support/TempDir.h"
#include "tools/setup/FirebirdAttachment.h"
#include "tools/setup/SetupError.h"

namespace ostrel::setup {
namespace {

const DatabaseLogin kLogin{"SYSDBA", defaultSysdbaPassword()};

// Runs `action`, which must fail with a Firebird error whose message holds
// every one of `parts`.
template <class Action>
void expectFirebirdError(Action action, std::initializer_list<std::string> parts) {
  try {
    action();
    ADD_FAILURE() << "no error";
  } catch (const SetupError& e) {
    EXPECT_EQ(e.kind(), SetupError::Kind::Firebird);
    for (const std::string& part : parts) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
  }
}

TEST(FirebirdAttachmentTest, BindsTextAndNullAndReportsEngineErrors) {
  test::TempDir temp;
  const auto file = temp.path() / "probe.fdb";
  {
    FirebirdAttachment db = FirebirdAttachment::create(file, kLogin);
    db.execute("CREATE TABLE T (A VARCHAR(20), B INTEGER)");
    db.execute("INSERT INTO T (A, B) VALUES (?, ?)", {std::string("it's ; ünï"), std::nullopt});
    const auto rows = db.query("SELECT A, B FROM T WHERE A = ?", {std::string("it's ; ünï")});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "it's ; ünï");
    EXPECT_FALSE(rows[0][1].has_value());

    expectFirebirdError([&] { db.execute("INSERT INTO MISSING VALUES (1)"); }, {"probe.fdb", "Table unknown", "MISSING"});
    expectFirebirdError([&] { db.query("SELECT NOPE FROM T"); }, {"Column unknown", "NOPE"});
    db.detach();
  }
  expectFirebirdError([&] { FirebirdAttachment::create(file, kLogin); }, {"cannot create database", file.string()});
  expectFirebirdError([&] { FirebirdAttachment::attach(temp.path() / "absent.fdb", kLogin); },
                      {"cannot open database", "absent.fdb"});
}

}  // namespace
}  // namespace ostrel::setup
