#include "hosts/service/CommandLine.h"

#include <algorithm>
#include <cctype>

namespace ostrel::servicehost {

namespace {

// The switch word without its leading "-", "--" or "/", in upper case.
std::string switchWord(const std::string& arg) {
  std::string word = arg;
  if (word.rfind("--", 0) == 0) {
    word.erase(0, 2);
  } else if (!word.empty() && (word[0] == '-' || word[0] == '/')) {
    word.erase(0, 1);
  }
  std::transform(word.begin(), word.end(), word.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return word;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool actionGiven = false;
  auto setAction = [&](Action action, const std::string& arg) {
    if (actionGiven && line.action != action) {
      line.error = "conflicting arguments: " + arg;
      return;
    }
    line.action = action;
    actionGiven = true;
  };
  for (size_t i = 0; i < args.size() && line.error.empty(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--app-dir") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        line.error = "--app-dir needs a folder";
        break;
      }
      line.appDir = args[++i];
      continue;
    }
    const std::string word = switchWord(arg);
    if (word == "INSTALL") {
      setAction(Action::Install, arg);
    } else if (word == "UNINSTALL") {
      setAction(Action::Uninstall, arg);
    } else if (word == "SILENT") {
      line.silent = true;
    } else if (word == "HELP" || word == "H" || word == "?") {
      setAction(Action::Help, arg);
    } else {
      line.error = "unknown argument: " + arg;
    }
  }
  if (!line.appDir.empty() && line.appDir.back() != '/') line.appDir += '/';
  return line;
}

std::string usageText() {
  return "usage: ostrel [--app-dir DIR]\n"
         "       ostrel INSTALL [SILENT]\n"
         "       ostrel UNINSTALL [SILENT]\n"
         "\n"
         "Runs the Vantry Library Server as the systemd service LibServer.\n"
         "INSTALL writes the unit LibServer.service (for this program) into the\n"
         "unit folder ($OSTREL_UNIT_DIR, else /etc/systemd/system) and reloads\n"
         "systemd; UNINSTALL removes it. SILENT prints no confirmation.\n"
         "Signals: SIGTERM or SIGINT stop, SIGUSR1 pauses (stops listening),\n"
         "SIGUSR2 continues (listens again).\n"
         "OSTREL_HOUSEKEEPING_MS sets the housekeeping period (default 30000).\n";
}

}  // namespace ostrel::servicehost
