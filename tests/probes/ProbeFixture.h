#pragma once
// A hosted server for the injection probes: the program folder "program"
// inside a temporary parent that also holds sentinel files and a sibling
// folder "escape" (where traversals would land), the main library and the
// hosted account "acme", an observing session of each account, and the
// probing session of the account the test names.
//
// The fixture snapshots (paths, sizes, modification times, content hashes)
// everything outside the program folder, and everything inside it outside
// the prober's own area, and tells what changed since.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/probes/HostileValues.h"
#include "tests/server/container/ContainerFixture.h"
#include "tests/support/TreeSnapshot.h"

namespace ostrel::test {

// Which account the probing session belongs to.
enum class Prober { Main, Hosted };

inline std::string proberName(const ::testing::TestParamInfo<Prober>& info) {
  return info.param == Prober::Main ? "Main" : "Hosted";
}

class ProbeFixture : public ContainerFixture, public ::testing::WithParamInterface<Prober> {
 protected:
  static constexpr const char* kAccount = "acme";
  static constexpr const char* kAccountPass = "acme-pass";

  ProbeFixture() : ContainerFixture("program") {}

  void SetUp() override;
  void TearDown() override;

  bool hosted() const { return GetParam() == Prober::Hosted; }
  std::filesystem::path parent() const { return folder.path().parent_path(); }
  std::string escapeDir() const { return (parent() / "escape").string() + "/"; }
  std::vector<Hostile> hostile() const { return hostileValues(escapeDir()); }

  // The prober's account: its context, its program-folder sub-folder ("" or
  // "acme/"), its main library database.
  std::shared_ptr<methods::AccountContext> proberAccount() const;
  std::string proberArea() const { return hosted() ? std::string(kAccount) + "/" : std::string(); }
  std::filesystem::path proberLibraryDb() const;

  // A new session of the main library or of "acme" as the admin program.
  std::unique_ptr<rpc::Client> login(bool account);
  std::unique_ptr<rpc::Client> proberLogin() { return login(hosted()); }

  // Paths relative to the program folder that the probes of a test may
  // change besides the prober's data folder.
  void allowChangesBelow(const std::string& relative) { allowed_.push_back(relative); }

  // Checks that nothing outside the program folder changed, that nothing
  // of the program folder outside the prober's allowed area changed, and
  // that both observers still see the folders, selected library and logins
  // they saw at the start (the observer of the prober's own account only
  // when `proberAccountUnchanged`: selecting a library moves every session
  // of the account).
  void expectNothingElseChanged(bool proberAccountUnchanged = true);

  std::unique_ptr<rpc::Client> prober;

 private:
  Snapshot outside() const;
  Snapshot otherAreas() const;
  struct AccountView {
    methods::Folders folders;
    methods::ProgramLogins logins;
    std::string dataDirRoot;
    std::string uniqueDbName;
    bool operator==(const AccountView&) const;
  };
  AccountView view(bool account, rpc::Client& observer) const;

  std::vector<std::string> allowed_;
  std::unique_ptr<rpc::Client> mainObserver_;
  std::unique_ptr<rpc::Client> accountObserver_;
  Snapshot outsideBefore_;
  Snapshot otherBefore_;
  AccountView mainBefore_;
  AccountView accountBefore_;
};

}  // namespace ostrel::test
