// The service installed as a site installs it, on this machine, as root:
// `ostrel-setup DIR` (or with --db-host against a Firebird server run as
// its own user), the programs copied into DIR, `DIR/ostrel INSTALL`, the
// unit checked by systemd-analyze, and the server started as the unit
// starts it: as the service user with its groups and the unit's umask,
// from DIR, with nothing of the test's own Firebird settings. A client then
// logs in, runs SQL, creates and selects a library, has it backed up and
// restored by request, and makes a hosted account and logs in to it.
//
// systemd is not PID 1 where the tests run, so the unit goes into a
// scratch folder ($OSTREL_UNIT_DIR) and a stand-in `systemctl` records the
// reload. The service user is made by INSTALL and removed afterwards.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "platform/data/Value.h"
#include "platform/process/Launcher.h"
#include "platform/rpc/Client.h"
#include "platform/db/FirebirdRoot.h"
#include "tests/hosts/HostTestSupport.h"
#include "tests/support/DatabaseMode.h"
#include "tests/support/FirebirdServer.h"
#include "tests/support/TempDir.h"

extern char** environ;

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;
using rpc::Arg;

constexpr const char* kTransportKey = "Site-Key-0123456";

std::string valueOf(const std::string& text, const std::string& key) {
  const std::size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const std::size_t from = at + key.size() + 2;
  return text.substr(from, text.find('\n', from) - from);
}

bool runsAsRootWithTools() {
  if (::geteuid() != 0) return false;
  for (const char* tool : {"/usr/bin/setpriv", "/usr/sbin/useradd", "/usr/sbin/userdel", "/usr/bin/setfacl"})
    if (::access(tool, X_OK) != 0) return false;
  return true;
}

void removeUser(const std::string& user) {
  if (::getpwnam(user.c_str()) == nullptr) return;
  process::run(process::Launch{{"userdel", user}});
  process::run(process::Launch{{"groupdel", user}});
}

class SiteInstallTest : public ::testing::TestWithParam<DatabaseMode> {
 protected:
  void SetUp() override {
    if (!runsAsRootWithTools())
      GTEST_SKIP() << "installing the service needs root, setpriv, useradd and setfacl";
    if (GetParam() == DatabaseMode::Server) {
      OSTREL_REQUIRE_FIREBIRD_SERVER();
      firebird_ = std::make_unique<FirebirdServer>();
    }
    // A user left by an interrupted run goes first, so every run starts
    // with INSTALL making it.
    removeUser(user_);
    // The folders a site would use: reachable by the service user and the
    // database server's user.
    fs::permissions(parent_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    writeScript(bin_.path() / "systemctl", "echo \"$*\" >> '" + (bin_.path() / "calls").string() + "'\n");
  }

  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      process::wait(server_);
    }
    removeUser(user_);
    std::error_code ignored;
    fs::remove_all(db::sharedLockFolder(app_ / "firebird"), ignored);
  }

  // The environment a site's shell or systemd gives: none of the test
  // program's own Firebird or server settings.
  std::vector<std::string> siteEnvironment() const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string e = *entry;
      if (e.starts_with("FIREBIRD") || e.starts_with("OSTREL_") || e.starts_with("ISC_") || e.starts_with("PATH=") ||
          e.starts_with("NOTIFY_SOCKET="))
        continue;
      env.push_back(e);
    }
    env.push_back("PATH=" + bin_.path().string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    env.push_back("OSTREL_UNIT_DIR=" + units_.path().string());
    env.push_back("OSTREL_SERVICE_USER=" + user_);
    env.push_back(std::string("OSTREL_PC1_KEY=") + kTransportKey);
    // Requests are carried out at housekeeping ticks: short ones keep the
    // test short.
    env.push_back("OSTREL_HOUSEKEEPING_MS=200");
    if (firebird_) env.push_back("OSTREL_SYSDBA_PASSWORD=" + firebird_->password());
    return env;
  }

  process::Finished runAsRoot(std::vector<std::string> argv) const {
    process::Launch launch;
    launch.argv = std::move(argv);
    launch.environment = siteEnvironment();
    launch.workingFolder = parent_.path().string();
    return process::run(std::move(launch));
  }

  // The server as its unit starts it: the service user with its groups,
  // UMask=0007, working folder /, no arguments.
  bool startService() {
    const fs::path log = scratch_.path() / "service.log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    process::Launch launch;
    launch.argv = {"setpriv", "--reuid=" + user_, "--regid=" + user_, "--init-groups", "/bin/sh", "-c",
                   "umask 0007 && exec \"$0\"", (app_ / "ostrel").string()};
    launch.environment = siteEnvironment();
    launch.workingFolder = "/";
    launch.output = out;
    launch.error = out;
    const process::Started started = process::start(launch);
    ::close(out);
    server_ = started.pid;
    if (server_ <= 0) return false;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit) {
      if (canConnect(port_)) return true;
      if (::waitpid(server_, nullptr, WNOHANG) == server_) {
        server_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string serviceLog() const { return readFile(scratch_.path() / "service.log"); }

  // The host's admin pair, or a hosted account's own, which the host
  // finds in the root of the account's engine.
  std::unique_ptr<rpc::Client> login(const std::string& account = {}) const {
    const std::string logins =
        "\n" + readFile(account.empty() ? app_ / "program-logins.txt"
                                        : app_ / "firebird" / "accounts" / account / "program-logins.txt");
    rpc::ClientOptions options;
    options.port = port_;
    options.user = "L" + valueOf(logins, "ADMIN_ID");
    options.password = valueOf(logins, "ADMIN_PASS");
    options.uniqueId = account;
    options.filterSettings.pc1Key = kTransportKey;
    auto client = std::make_unique<rpc::Client>();
    client->connect(options);
    return client;
  }

  static std::vector<std::string> marks(rpc::Client& client) {
    client.call("ExecSQL", {Arg::text("SELECT TITLE FROM LIBRARY WHERE TITLE LIKE '%-mark' ORDER BY TITLE")});
    std::vector<std::string> titles;
    for (const data::Row& row : client.fetchProvider("DataSetProvider1").rows) titles.push_back(data::valueToText(row[0]));
    return titles;
  }

  std::unique_ptr<FirebirdServer> firebird_;
  TempDir parent_{"ostrel-site"};
  TempDir units_{"ostrel-site-units"};
  TempDir bin_{"ostrel-site-bin"};
  TempDir scratch_{"ostrel-site-scratch"};
  fs::path app_ = parent_.path() / "prog";
  std::string user_ = GetParam() == DatabaseMode::Server ? "ostrel-site-host" : "ostrel-site";
  std::uint16_t port_ = freePort();
  pid_t server_ = -1;
};

TEST_P(SiteInstallTest, InstalledAsASiteDoesTheServiceServes) {
  // The administrator, as root: the folder, the programs, the unit.
  std::vector<std::string> setup = {OSTREL_SETUP_PROGRAM};
  if (firebird_) setup.insert(setup.end(), {"--db-host", firebird_->host()});
  setup.push_back(app_.string());
  const process::Finished made = runAsRoot(setup);
  ASSERT_EQ(made.exitCode, 0) << made.output;
  for (const char* program : {OSTREL_PROGRAM, OSTREL_CALL_PROGRAM}) {
    const fs::path target = app_ / fs::path(program).filename();
    fs::copy_file(program, target);
    fs::permissions(target, static_cast<fs::perms>(0755));
  }
  writeServerOptions(app_, std::to_string(port_));
  const process::Finished installed = runAsRoot({(app_ / "ostrel").string(), "INSTALL"});
  ASSERT_EQ(installed.exitCode, 0) << installed.output;
  EXPECT_EQ(readFile(bin_.path() / "calls"), "daemon-reload\n");

  const fs::path unit = units_.path() / "LibServer.service";
  const process::Finished verified = runAsRoot({"systemd-analyze", "verify", unit.string()});
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  const process::Finished rated =
      runAsRoot({"systemd-analyze", "security", "--offline=yes", "--no-pager", unit.string()});
  const std::size_t overall = rated.output.find("Overall exposure level");
  ASSERT_NE(overall, std::string::npos) << rated.output;
  const std::string rating = rated.output.substr(overall, rated.output.find('\n', overall) - overall);
  std::cout << "[ unit     ] " << rating << "\n";
  RecordProperty("unit_security", rating);

  // The service, as its unit runs it.
  ASSERT_TRUE(startService()) << serviceLog();
  auto admin = login();
  EXPECT_EQ(admin->call("EchoString", {Arg::text("hello")}).result.asText(), "hello");
  admin->call("ExecSQL", {Arg::text("SELECT COUNT(*) FROM LIBRARY")});
  const data::DataPacket counted = admin->fetchProvider("DataSetProvider1");
  ASSERT_EQ(counted.rows.size(), 1u);
  EXPECT_EQ(data::valueToText(counted.rows[0][0]), "0");

  ASSERT_TRUE(admin->call("CreateNewLibrary", {Arg::text("East"), Arg::text("db1.fdb")}).result.asBoolean())
      << serviceLog();
  ASSERT_TRUE(admin->call("SetLibraryDB", {Arg::text("db1.fdb")}).result.asBoolean()) << serviceLog();
  admin->call("ExecSQLDirect", {Arg::text("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'before-mark')")});

  auto schedule = [&](int what, const std::string& backup) {
    return admin->call("ScheduleBackupRestore", {Arg::integer(what), Arg::text("db1.fdb"), Arg::text(backup)})
        .result.asBoolean();
  };
  ASSERT_TRUE(schedule(0, "")) << serviceLog();
  const std::string backups = admin->call("ExecGetBackupFiles", {Arg::boolean(false)}).result.asText();
  ASSERT_TRUE(backups.starts_with("db1_") && backups.ends_with(".fdb\r\n")) << backups;
  admin->call("ExecSQLDirect", {Arg::text("INSERT INTO LIBRARY (IDNO, TITLE) VALUES (0, 'after-mark')")});
  EXPECT_EQ(marks(*admin), (std::vector<std::string>{"after-mark", "before-mark"}));
  ASSERT_TRUE(schedule(1, backups.substr(0, backups.size() - 2))) << serviceLog();
  EXPECT_EQ(marks(*admin), std::vector<std::string>{"before-mark"});

  // A hosted account, made by the main library's session.
  ASSERT_TRUE(admin->call("ExecCreateUser", {Arg::text("acme")}).result.asBoolean()) << serviceLog();
  admin->close();
  auto acme = login("acme");
  EXPECT_EQ(acme->call("GetDataDirRoot", {}).result.asText(), (app_ / "acme" / "data").string() + "/");
  EXPECT_EQ(marks(*acme), std::vector<std::string>{});
  acme->close();
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, SiteInstallTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
