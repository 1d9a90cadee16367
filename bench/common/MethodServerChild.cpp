/*
 * Starts this same executable as a server child and talks to it only through two pipes. The child
 * prints its listening port as one line on stdout, and the parent's constructor reads it. The
 * child stays up until the parent closes its stdin, which the destructor does before waiting for
 * the child to end. isMethodServerChild recognises the child's argument vector so main() can
 * branch into serveMethodsInChild.
 */
#include "bench/common/MethodServerChild.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "bench/common/ContainerBench.h"
#include "platform/rpc/Server.h"
#include "platform/service/FileLimit.h"
#include "platform/service/AllocatorTuning.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/RemoteMethods.h"
#include "server/methods/ServerMethodsUnit1.h"

extern char** environ;

namespace ostrel::bench {

namespace {
constexpr const char* kServeFlag = "--serve";
constexpr const char* kContainer = "container";
}

MethodServerChild::MethodServerChild(const std::string& appDir, bool allFilters, const std::string& pc1Key)
    : MethodServerChild(std::vector<std::string>{kServeFlag, appDir, allFilters ? "all" : "none", pc1Key}) {}

MethodServerChild MethodServerChild::container(const std::string& appDir) {
  // "-" fills the key position so the child always gets the five entries that isMethodServerChild
  // requires.
  return MethodServerChild(std::vector<std::string>{kServeFlag, appDir, kContainer, "-"});
}

MethodServerChild::MethodServerChild(MethodServerChild&& other) noexcept
    : pid_(other.pid_), stdin_(other.stdin_), port_(other.port_) {
  // The moved-from object gets pid -1, so its destructor neither closes the pipe nor waits.
  other.pid_ = -1;
  other.stdin_ = -1;
}

MethodServerChild::MethodServerChild(std::vector<std::string> childArgs) {
  int toChild[2], fromChild[2];
  // O_CLOEXEC keeps every pipe end out of the child except the two that are dup2'd onto its stdin
  // and stdout. Closing the parent's write end therefore reaches the child as end of input.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  // /proc/self/exe names the running binary, so the child is the same program.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self};
  args.insert(args.end(), childArgs.begin(), childArgs.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  // Only the write end is kept, and closing it is the child's signal to exit.
  stdin_ = toChild[1];
  if (spawned != 0) {
    ::close(fromChild[0]);
    ::close(stdin_);
    throw std::runtime_error("cannot start the server process");
  }
  // Reads one byte at a time up to the newline. If the child exits before printing, read returns 0
  // and the line stays empty.
  std::string line;
  char c;
  while (::read(fromChild[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fromChild[0]);
  if (line.empty()) throw std::runtime_error("the server process did not start");
  // For example, the line "40123" becomes port 40123. Text that is not a number makes stoi throw.
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

MethodServerChild::~MethodServerChild() {
  if (pid_ < 0) return;
  ::close(stdin_);
  ::waitpid(pid_, nullptr, 0);
}

// argv[0] is the program, so a child sees program, flag, folder, mode and key.
bool isMethodServerChild(int argc, char** argv) { return argc == 5 && std::string(argv[1]) == kServeFlag; }

int serveMethodsInChild(int /*argc*/, char** argv) {
  const std::string appDir = argv[2];
  service::tuneAllocatorForServer();
  methods::setAppDir(appDir);
  methods::InitDataFolders();
  if (std::string(argv[3]) == kContainer) {
    // The server program's way: the container with its login check and
    // session log, on the folder the parent prepared.
    service::raiseOpenFileLimit();
    // Started only after the data folders are set, because the container serves those folders.
    const auto container = startBenchContainer();
    std::printf("%u\n", container->port());
    std::fflush(stdout);
    char c;
    // Blocks until the parent closes the pipe, then returns, which destroys the container.
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
  }
  rpc::ServerConfig config;
  config.address = "127.0.0.1";
  config.port = 0;
  // "all" uses the default filter ids. Any other mode serves with no filters.
  config.filterIds = std::string(argv[3]) == "all" ? rpc::defaultFilterIds() : std::vector<std::string>{};
  config.filterSettings.pc1Key = argv[4];
  config.tempDir = appDir;
  config.maxSessionsPerAddress = 100000;  // the benchmark's clients all come from the loopback address
  rpc::MethodRegistry registry;
  methods::RegisterServerMethods(registry);
  rpc::Server server(config, std::move(registry), [](rpc::Session&) {
    // Each session gets its own methods object bound to the main account.
    return std::make_unique<methods::TServerMethods1>(methods::MainAccount());
  });
  server.start();
  // The port is printed after start(), so it is the port actually bound rather than the requested
  // 0.
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}

}  // namespace ostrel::bench
