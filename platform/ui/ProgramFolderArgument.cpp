#include "platform/ui/ProgramFolderArgument.h"

#include <QCoreApplication>

#include <filesystem>
#include <system_error>

namespace ostrel::ui {

bool programFolderFromArguments(const QStringList& args, const char* program, std::string& appDir,
                                std::string& error) {
  appDir.clear();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--app-dir" && i + 1 < args.size() && !args[i + 1].isEmpty()) {
      appDir = args[++i].toStdString();
    } else {
      error = "unknown argument: " + args[i].toStdString() + "\nusage: " + program + " [--app-dir DIR]";
      return false;
    }
  }
  if (appDir.empty()) appDir = QCoreApplication::applicationDirPath().toStdString();
  // Absolute: scripts and connection files name programs and databases in it.
  std::error_code ignored;
  appDir = std::filesystem::absolute(appDir, ignored).lexically_normal().string();
  if (appDir.empty() || appDir.back() != '/') appDir += '/';
  return true;
}

}  // namespace ostrel::ui
