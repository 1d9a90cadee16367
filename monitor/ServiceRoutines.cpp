#include "monitor/ServiceRoutines.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QProcess>
#include <QString>
#include <QStringList>

#include "monitor/srvman.h"
#include "platform/fs/FileNames.h"
#include "platform/process/Launcher.h"

namespace ostrel::monitor {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// A new, empty log file at `path` for a script's output, open for appending
// (both streams append, so neither overwrites what the other wrote); -1
// when there can be none. The script's folder may be writable by the
// service user while the monitor runs as root: whatever stands at `path`
// is removed, never opened, and the new file is made by this process
// (O_EXCL) without following a link, so no write reaches a file someone
// else chose. The script writes through the descriptor only.
int openFreshLog(const std::string& path) {
  const std::string folder = fs::extractFilePath(path);
  const std::string name = fs::extractFileName(path);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    ::close(dir);
    return -1;
  }
  const int log =
      ::openat(dir, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::close(dir);
  return log;
}

template <typename Request>
bool byName(const std::string& serviceName, Request request) {
  TServiceManager manager;
  if (!manager.Connect(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) return false;
  if (!manager.OpenServiceConnectionWithFullAccess(serviceName)) return false;
  return request(manager);
}

}  // namespace

bool StartServiceByName(const std::string& serviceName) {
  return byName(serviceName, [](TServiceManager& manager) { return manager.StartService(); });
}

bool StopServiceByName(const std::string& serviceName) {
  return byName(serviceName, [](TServiceManager& manager) { return manager.StopService(); });
}

bool RunAsAdmin(const std::string& fileName, const std::string& parameters) {
  if (fileName.empty()) return false;
  process::Launch launch;
  if (!currentServiceControl().fullAccess) launch.argv.push_back("pkexec");
  launch.argv.push_back("/bin/sh");
  launch.argv.push_back(fileName);
  if (!parameters.empty()) {
    for (const QString& word : QProcess::splitCommand(qt(parameters))) launch.argv.push_back(word.toStdString());
  }
  launch.workingFolder = fs::extractFilePath(fileName);
  const int log = openFreshLog(fileName + ".log");
  launch.output = log;
  launch.error = log;
  launch.detached = true;
  const process::Started started = process::start(launch);
  if (log >= 0) ::close(log);
  return started.problem.empty();
}

bool OpenWebAddress(const std::string& address) {
  process::Launch launch;
  launch.argv = {"xdg-open", address};
  launch.detached = true;
  return process::start(launch).problem.empty();
}

}  // namespace ostrel::monitor
