#include "tests/probes/ProbeFixture.h"

#include <algorithm>

#include "server/core/AccountRegistry.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool ProbeFixture::AccountView::operator==(const AccountView& o) const {
  return folders == o.folders && logins == o.logins && dataDirRoot == o.dataDirRoot && uniqueDbName == o.uniqueDbName;
}

void ProbeFixture::SetUp() {
  ContainerFixture::SetUp();
  // Sentinels beside the program folder, and the sibling folder that
  // traversals aim at, with files of the names they ask for.
  writeFile(parent() / "sentinel.txt", "sentinel");
  writeFile(parent() / "probe-t1", "t1");
  for (const char* name :
       {"secret.jpg", "secret.txt", "db.fdb", "x.fdb", "probe-t2", "probe-t3", "passwd", "probe-e1", "probe-e2"})
    writeFile(parent() / "escape" / name, name);
  fs::create_directories(parent() / "escape" / "view" / "LIBRARY");
  fs::create_directories(parent() / "program-sibling");

  const fs::path account = folder.path() / kAccount;
  fs::create_directories(account);
  for (const char* sub : {"db", "data"})
    fs::copy(folder.paths().accountTemplate / sub, account / sub, fs::copy_options::recursive);
  execute(account / "db" / "db.fdb", std::string("UPDATE OPTIONS SET ADMIN_PASS = '") + kAccountPass + "'");
  writeOptions({"IsTavenorHosted=Y"});
  // An accepted backup request waits for its result log only briefly.
  moduleSettings.resultLogWait = {std::chrono::milliseconds(1), 1};
  // A deleted library is dropped as soon as it is free, within the same
  // ten seconds as the server's own rounds of one second.
  moduleSettings.libraryDelete = {std::chrono::milliseconds(20), 500};
  // The probes refuse hundreds of logins; the refusal's timing has tests
  // of its own.
  accountRefusalTime = std::chrono::milliseconds(1);
  start();
  ASSERT_EQ(server->startupError(), "");

  mainObserver_ = login(false);
  accountObserver_ = login(true);
  prober = proberLogin();
  allowed_ = {hosted() ? std::string(kAccount) + "/data/" : std::string("data/db/"), "firebird/"};

  // The observers' first calls make their sessions' folders; the
  // snapshots come after.
  mainBefore_ = view(false, *mainObserver_);
  accountBefore_ = view(true, *accountObserver_);
  prober->call("EchoString", {rpc::Arg::text("ready")});
  outsideBefore_ = outside();
  otherBefore_ = otherAreas();
}

void ProbeFixture::TearDown() {
  prober.reset();
  mainObserver_.reset();
  accountObserver_.reset();
  ContainerFixture::TearDown();
}

std::shared_ptr<methods::AccountContext> ProbeFixture::proberAccount() const {
  return hosted() ? methods::FindAccount(kAccount) : methods::MainAccount();
}

fs::path ProbeFixture::proberLibraryDb() const {
  return hosted() ? folder.path() / kAccount / "db" / "db.fdb" : folder.libraryDb();
}

std::unique_ptr<rpc::Client> ProbeFixture::login(bool account) {
  return account ? connect("L" + admin(), kAccountPass, kAccount) : connect("L" + admin(), adminPass());
}

Snapshot ProbeFixture::outside() const {
  const std::string program = folder.path().filename().string();
  return snapshotTree(parent(), [&](const std::string& p) { return p == program; }, true);
}

Snapshot ProbeFixture::otherAreas() const {
  return snapshotTree(folder.path(), [](const std::string&) { return false; }, false);
}

ProbeFixture::AccountView ProbeFixture::view(bool account, rpc::Client& observer) const {
  const auto context = account ? methods::FindAccount(kAccount) : methods::MainAccount();
  AccountView v;
  v.folders = context->folders();
  v.logins = context->logins();
  v.dataDirRoot = observer.call("GetDataDirRoot", {}).result.asText();
  v.uniqueDbName = observer.call("GetUniqueDbName", {}).result.asText();
  return v;
}

void ProbeFixture::expectNothingElseChanged(bool proberAccountUnchanged) {
  EXPECT_EQ(snapshotChanges(outsideBefore_, outside()), std::vector<std::string>{}) << "outside the program folder";
  // An account's login rewrites the shared connection files with the same
  // text, so only what the entries hold counts here.
  std::vector<std::string> elsewhere;
  for (const std::string& change : snapshotChanges(otherBefore_, otherAreas())) {
    const std::string path = change.substr(change.find(' ') + 1) + "/";
    if (std::none_of(allowed_.begin(), allowed_.end(), [&](const std::string& a) { return startsWith(path, a); }))
      elsewhere.push_back(change);
  }
  EXPECT_EQ(elsewhere, std::vector<std::string>{}) << "in the program folder, outside the prober's area";
  // The observers are still connected and see what they saw.
  const AccountView mainNow = view(false, *mainObserver_);
  const AccountView accountNow = view(true, *accountObserver_);
  if (proberAccountUnchanged || hosted()) {
    EXPECT_TRUE(mainNow == mainBefore_) << "the main library's session";
  }
  if (proberAccountUnchanged || !hosted()) {
    EXPECT_TRUE(accountNow == accountBefore_) << "the hosted account's session";
  }
  // Both accounts still log in with their own pairs only.
  EXPECT_NO_THROW(login(false)->close());
  EXPECT_NO_THROW(login(true)->close());
  EXPECT_NE(refusal("L" + admin(), kAccountPass), "");
  EXPECT_NE(refusal("L" + admin(), adminPass(), kAccount), "");
}

}  // namespace ostrel::test
