#include "monitor/ServiceRoutines.h"

#include <QFile>
#include <QIODevice>
#include <QProcess>
#include <QString>
#include <QStringList>

#include "monitor/srvman.h"
#include "platform/fs/FileNames.h"

namespace ostrel::monitor {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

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
  QStringList arguments{qt(fileName)};
  if (!parameters.empty()) arguments += QProcess::splitCommand(qt(parameters));

  QProcess process;
  if (currentServiceControl().fullAccess) {
    process.setProgram("/bin/sh");
  } else {
    process.setProgram("pkexec");
    arguments.prepend("/bin/sh");
  }
  process.setArguments(arguments);
  const std::string folder = fs::extractFilePath(fileName);
  if (!folder.empty()) process.setWorkingDirectory(qt(folder));

  // Both streams append to one log, emptied first, so neither overwrites
  // what the other wrote.
  const QString log = qt(fileName + ".log");
  if (QFile logFile(log); logFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
  }
  process.setStandardInputFile(QProcess::nullDevice());
  return process.startDetached();
}

bool OpenWebAddress(const std::string& address) {
  QProcess process;
  process.setProgram("xdg-open");
  process.setArguments({qt(address)});
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  process.setStandardErrorFile(QProcess::nullDevice());
  return process.startDetached();
}

}  // namespace ostrel::monitor
