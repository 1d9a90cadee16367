#pragma once
// The command line of the service program `ostrel`.
//
//   ostrel                      run the server (systemd starts it this way)
//   ostrel INSTALL [SILENT]     write LibServer.service and reload systemd
//   ostrel UNINSTALL [SILENT]   remove it and reload systemd
//   --app-dir DIR               use DIR as the program folder instead of the
//                               executable's folder (tests, admins)
//   --help                      usage
//
// INSTALL, UNINSTALL and SILENT are matched without regard to case and may
// carry a leading "-", "--" or "/", as service programs have always
// accepted them.

#include <string>
#include <vector>

namespace ostrel::servicehost {

enum class Action { Run, Install, Uninstall, Help };

struct CommandLine {
  Action action = Action::Run;
  bool silent = false;
  std::string appDir;  // empty: the executable's folder
  std::string error;   // not empty: the command line is wrong
};

// Parses the arguments after the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage text.
std::string usageText();

}  // namespace ostrel::servicehost
