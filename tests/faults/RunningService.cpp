/*
 * Runs the real program as a child in a process group of its own, one run at a time, and gathers
 * everything each run wrote. The constructor picks the port, writes it into the folder's server
 * options and holds the transport key for the whole object's life, so all of this is in place
 * before the first launch(). launch(), kill(), killProgramOnly() and stop() each pass the current
 * run's text to earlierOutput_ through keepOutput() before process_ is replaced or dropped, so
 * output() shows the runs in order. Free helpers validate the folder's databases and list its
 * files.
 */
#include "tests/faults/RunningService.h"

#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "tests/server/container/BackupTestSupport.h"

namespace stdfs = std::filesystem;

namespace ostrel::test {

namespace {

// The same key goes to the server through transportKey_ and to clients through clientOptions(), so
// both ends agree.
constexpr const char* kTransportKey = "Fault-Key-012345";

// A negative pid addresses the whole group and signal 0 only probes; only ESRCH counts as gone, so
// an EPERM answer still reads as a live group.
bool groupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

}  // namespace

RunningService::RunningService(const ProgramFolder& folder)
    : folder_(folder), port_(freePort()), transportKey_("OSTREL_PC1_KEY", kTransportKey) {
  // The tools the server starts become this process's children when the
  // server is killed, so that the kill reaps them as well.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  writeServerOptions(folder_.path(), std::to_string(port_));
}

RunningService::~RunningService() {
  if (process_) process_->kill();
}

void RunningService::launch() {
  // Saves the previous run's text before process_ is replaced below.
  keepOutput();
  // Each run gets its own numbered folder, run1, run2 and so on, so a restart does not share the
  // previous run's files.
  const stdfs::path outputDir = scratch_.path() / ("run" + std::to_string(++runs_));
  stdfs::create_directories(outputDir);
  process_ = std::make_unique<ChildProcess>(std::vector<std::string>{OSTREL_PROGRAM, "--app-dir", folder_.dir()},
                                            outputDir, "/", ChildProcess::Group::Own);
}

bool RunningService::waitUntilListening() {
  const std::string listening = "listening on port " + std::to_string(port_);
  // Polls every 20 ms for up to 120 s, since the start-up may run backups before it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_->output().find(listening) != std::string::npos) return true;
    // Signal 0 fails once no process with this id exists, so a start-up that ended early returns
    // false without waiting out the deadline.
    if (::kill(process_->pid(), 0) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool RunningService::kill() {
  if (!process_) return true;
  // Read before reset() destroys process_; with a group of its own, the program's pid also names
  // the group.
  const pid_t group = process_->pid();
  process_->kill();
  keepOutput();
  process_.reset();
  return groupGone(group);
}

pid_t RunningService::pid() const { return process_ ? process_->pid() : -1; }

pid_t RunningService::killProgramOnly() {
  if (!process_) return -1;
  const pid_t pid = process_->pid();
  ::kill(pid, SIGKILL);
  // Only the program is reaped here; tools it started stay in the group and are left running.
  process_->wait();
  keepOutput();
  process_.reset();
  return pid;
}

bool RunningService::stop() {
  if (!process_) return true;
  process_->signal(SIGTERM);
  const int code = process_->wait();
  keepOutput();
  process_.reset();
  return code == 0;
}

void RunningService::keepOutput() {
  if (!process_) return;
  // Stdout then stderr, so each run's errors follow its output instead of interleaving with it.
  earlierOutput_ += process_->output() + process_->errors();
  // A process reaped later must not add this run's text again.
  process_->kill();
}

std::string RunningService::output() const {
  // A live run's text is read fresh on each call and is not stored until keepOutput().
  return process_ ? earlierOutput_ + process_->output() + process_->errors() : earlierOutput_;
}

rpc::ClientOptions RunningService::clientOptions() const {
  rpc::ClientOptions options;
  options.host = "127.0.0.1";
  options.port = port_;
  options.user = "L" + folder_.logins().adminId;
  options.password = folder_.logins().adminPass;
  options.filterSettings.pc1Key = kTransportKey;
  options.connectTimeout = std::chrono::seconds(60);
  return options;
}

std::unique_ptr<rpc::Client> RunningService::connect() const {
  auto client = std::make_unique<rpc::Client>();
  client->connect(clientOptions());
  return client;
}

std::string databaseValidationErrors(const ProgramFolder& folder) {
  std::vector<stdfs::path> databases = folder.paths().databases();
  std::error_code ec;
  // A walk error ends the loop quietly; the databases from paths() are still validated.
  for (stdfs::recursive_directory_iterator it(folder.path(), ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& path = it->path();
    // Backup files carry the database extension but are the backup tool's format.
    if (path.parent_path() == folder.paths().backupDir) continue;
    // Only the direct parent is compared with backupDir, so .fdb files in folders below it are
    // still checked; duplicates of listed paths are skipped.
    if (path.extension() == ".fdb" && it->is_regular_file() &&
        std::find(databases.begin(), databases.end(), path) == databases.end())
      databases.push_back(path);
  }
  std::string errors;
  for (const stdfs::path& database : databases) {
    const std::string problem = validationErrors(database);
    if (!problem.empty()) errors += database.string() + ": " + problem + "\n";
  }
  return errors;
}

std::vector<std::string> fileNames(const stdfs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be read yields an empty list; sorting makes comparisons independent of
  // directory order.
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> pathsContaining(const stdfs::path& folder, const std::string& part) {
  std::vector<std::string> paths;
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Matches the file name alone, not the folders above it, and includes matching directories, in
    // walk order.
    if (it->path().filename().string().find(part) != std::string::npos) paths.push_back(it->path().string());
  }
  return paths;
}

}  // namespace ostrel::test
