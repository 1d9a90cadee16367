// The desktop program `ostrelapp` as a child process on the offscreen
// platform: it serves clients, and a stop signal closes its window, which
// ends the program and destroys the server.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/rpc/Client.h"
#include "tests/hosts/HostTestSupport.h"
#include "tests/support/ProgramFolder.h"
#include "tests/support/TempDir.h"

namespace ostrel::test {
namespace {

namespace fs = std::filesystem;

TEST(DesktopProgram, ServesClientsAndClosingEndsTheServer) {
  ProgramFolder folder;
  TempDir scratch("ostrelapp");
  const std::uint16_t port = freePort();
  writeServerOptions(folder.path(), std::to_string(port));
  // A cached bundle that only the container's destruction deletes.
  writeFile(folder.path() / "scripts.zip", "cached");
  ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
  ScopedEnv key("OSTREL_PC1_KEY", "Test-Key-0123456");

  const fs::path program = placeProgram(OSTRELAPP_PROGRAM, folder.path());
  ChildProcess app({program.string()}, scratch.path());

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!canConnect(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(canConnect(port)) << app.errors();

  rpc::ClientOptions options;
  options.port = port;
  options.user = "L" + folder.logins().adminId;
  options.password = folder.logins().adminPass;
  options.filterSettings.pc1Key = "Test-Key-0123456";
  rpc::Client client;
  client.connect(options);
  EXPECT_EQ(client.call("EchoString", {rpc::Arg::text("desk")}).result.asText(), "desk");
  client.close();

  ASSERT_TRUE(app.signal(SIGTERM));
  EXPECT_EQ(app.wait(), 0) << app.errors();
  EXPECT_FALSE(fs::exists(folder.path() / "scripts.zip")) << "the server was not destroyed";
}

TEST(DesktopProgram, AStopSignalWhileTheStartUpErrorIsShownEndsIt) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ProgramFolder folder;
    TempDir scratch("ostrelapp");
    writeServerOptions(folder.path(), "abc");
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");

    const fs::path program = placeProgram(OSTRELAPP_PROGRAM, folder.path());
    ChildProcess app({program.string()}, scratch.path());
    // The container reports the failure on stderr, then the box opens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (app.errors().find("\"Port\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(app.errors().find("\"Port\""), std::string::npos) << app.errors();

    ASSERT_TRUE(app.signal(signal));
    EXPECT_EQ(app.wait(), 0) << app.errors();
  }
}

}  // namespace
}  // namespace ostrel::test
