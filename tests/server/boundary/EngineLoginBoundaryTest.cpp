// What a client that has not logged in can learn and cost through the
// hosted accounts' database engines: a refused login takes the same time
// whichever id it names and whether that account's engine runs, and such
// logins keep no more engines running than the spare count.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/core/AccountEngines.h"
#include "tests/server/container/ContainerFixture.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {
namespace {

class EngineLoginBoundaryTest : public InBothDatabaseModes<ContainerFixture> {
 protected:
  void TearDown() override {
    ContainerFixture::TearDown();
    methods::setEngineLimits({});
  }

  // A hosted server with the accounts `ids`, each with the admin password
  // "<id>-pass", and the given option lines.
  void startWith(const std::vector<std::string>& ids, std::vector<std::string> options = {}) {
    for (const std::string& id : ids) {
      const stdfs::path dir = folder.path() / id;
      stdfs::create_directories(dir);
      for (const char* sub : {"db", "data"})
        stdfs::copy(folder.paths().accountTemplate / sub, dir / sub, stdfs::copy_options::recursive);
      execute(dir / "db" / "db.fdb", "UPDATE OPTIONS SET ADMIN_PASS = '" + id + "-pass'");
    }
    options.push_back("IsTavenorHosted=Y");
    writeOptions(options);
    start();
    ASSERT_EQ(server->startupError(), "");
  }

  std::unique_ptr<rpc::Client> login(const std::string& id) const { return connect("L" + admin(), id + "-pass", id); }

  // Engines that no session holds stop at the next housekeeping tick.
  void stopIdleEngines() {
    methods::EngineLimits limits = methods::engineLimits();
    limits.idleTime = std::chrono::milliseconds(1);
    methods::setEngineLimits(limits);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server->Timer1Timer();
  }

  bool engineRuns(const std::string& id) const {
    return methods::FindAccountEngine(folder.dir(), id) != nullptr;
  }
};

TEST_P(EngineLoginBoundaryTest, RefusalsTellNeitherTheIdNorWhetherItsEngineRuns) {
  if (IsSkipped()) return;
  startWith({"acme", "beta"});
  auto acme = login("acme");  // acme's engine runs, held by its session
  EXPECT_NE(refusal("L" + admin(), "wrong", "beta"), "");
  stopIdleEngines();  // beta's engine ran once and stopped
  ASSERT_TRUE(engineRuns("acme"));
  ASSERT_FALSE(engineRuns("beta"));

  std::map<std::string, std::vector<std::chrono::milliseconds>> times;
  for (int round = 0; round < 3; ++round) {
    for (const std::string id : {"acme", "beta", "nosuch"}) {
      const auto began = std::chrono::steady_clock::now();
      EXPECT_NE(refusal("L" + admin(), "wrong", id), "") << id;
      times[id].push_back(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
    }
  }
  // A refusal naming an account whose engine does not run starts none.
  EXPECT_FALSE(engineRuns("beta"));
  // Every refusal within one band above the refusal time, whatever its
  // kind: an engine start (about a second) would stand out of it.
  std::chrono::milliseconds fastest = std::chrono::hours(1), slowest{0};
  for (const auto& [id, kind] : times)
    for (const auto time : kind) {
      SCOPED_TRACE(id);
      EXPECT_GE(time, accountRefusalTime);
      fastest = std::min(fastest, time);
      slowest = std::max(slowest, time);
    }
  EXPECT_LT(slowest - fastest, std::chrono::milliseconds(600))
      << "warm " << times["acme"][0].count() << " ms, cold " << times["beta"][0].count() << " ms, missing "
      << times["nosuch"][0].count() << " ms";

  // The right password still opens beta, whose engine then starts.
  auto beta = login("beta");
  EXPECT_TRUE(engineRuns("beta"));
}

TEST_P(EngineLoginBoundaryTest, FailedLoginsKeepNoMoreThanTheSpareEnginesRunning) {
  if (IsSkipped()) return;
  std::vector<std::string> ids = {"acme"};
  for (int i = 0; i < 4; ++i) ids.push_back("t" + std::to_string(i));
  startWith(ids, {"SpareEngines=2"});
  auto acme = login("acme");
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_NE(refusal("L" + admin(), "wrong", ids[i]), "");
  EXPECT_LE(methods::RunningAccountEngines(), 3u);  // acme's and two spare
  EXPECT_TRUE(engineRuns("acme"));

  stopIdleEngines();
  EXPECT_EQ(methods::RunningAccountEngines(), 1u);
  // Their pairs are known now: failed logins start no engine at all.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_NE(refusal("L" + admin(), "wrong", ids[i]), "");
  EXPECT_EQ(methods::RunningAccountEngines(), 1u);
  // And the right password still opens an account.
  auto t3 = login("t3");
  EXPECT_TRUE(engineRuns("t3"));
}

INSTANTIATE_TEST_SUITE_P(DatabaseModes, EngineLoginBoundaryTest, kBothDatabaseModes, databaseModeName);

}  // namespace
}  // namespace ostrel::test
