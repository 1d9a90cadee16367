#include "platform/service/UnitFile.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

namespace ostrel::service {

namespace {

std::string withTrailingSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// One command-line word as systemd reads ExecStart: specifiers ('%') and
// variables ('$') are doubled; a word with blanks, quotes or backslashes is
// put in double quotes with C-style escapes.
std::string execWord(const std::string& path) {
  std::string escaped;
  bool needsQuotes = false;
  for (char c : path) {
    switch (c) {
      case '%':
        escaped += "%%";
        break;
      case '$':
        escaped += "$$";
        break;
      case '"':
      case '\\':
        escaped += '\\';
        escaped += c;
        needsQuotes = true;
        break;
      case ' ':
      case '\t':
      case '\'':
        escaped += c;
        needsQuotes = true;
        break;
      default:
        escaped += c;
    }
  }
  return needsQuotes ? "\"" + escaped + "\"" : escaped;
}

std::string reload(SystemctlRunner& runner) {
  ProcessResult result = runner.run({"daemon-reload"});
  if (result.exitCode == 0) return {};
  std::string reason = "systemctl daemon-reload failed";
  if (result.exitCode > 0) reason += " (exit code " + std::to_string(result.exitCode) + ")";
  if (!result.output.empty()) reason += ": " + result.output;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
  return reason;
}

}  // namespace

std::string unitFolder() {
  const char* value = std::getenv(kUnitFolderVariable);
  if (value != nullptr && *value != '\0') return withTrailingSlash(value);
  return kDefaultUnitFolder;
}

std::string unitText(const std::string& execStart) {
  std::string text;
  text += "[Unit]\n";
  text += std::string("Description=") + kServiceDisplayName + "\n";
  text += "After=network.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + execWord(execStart) + "\n";
  text += "KillSignal=SIGTERM\n";
  text += "Restart=on-failure\n";
  // Room for thousands of sessions; the program raises its soft limit to this.
  text += "LimitNOFILE=65536\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string install(const std::string& unitFolder, const std::string& execStart, SystemctlRunner& runner) {
  namespace fs = std::filesystem;
  const fs::path folder(withTrailingSlash(unitFolder));
  const fs::path unit = folder / kUnitFileName;
  // Written beside the unit and renamed over it, so systemd never reads a
  // half-written unit.
  const fs::path temporary = folder / (std::string(".") + kUnitFileName + "." + std::to_string(::getpid()));
  // A unit that was there before comes back when systemd cannot take the
  // new one; otherwise the new file goes again.
  std::optional<std::string> previous;
  if (std::ifstream in(unit, std::ios::binary); in) previous = std::string(std::istreambuf_iterator<char>(in), {});
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + unit.string();
    out << unitText(execStart);
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return "cannot write " + unit.string();
    }
  }
  std::error_code error;
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read,
                  error);
  fs::rename(temporary, unit, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return "cannot write " + unit.string() + ": " + error.message();
  }
  const std::string reason = reload(runner);
  if (!reason.empty()) {
    std::error_code ignored;
    if (previous) {
      std::ofstream(unit, std::ios::binary | std::ios::trunc) << *previous;
    } else {
      fs::remove(unit, ignored);
    }
  }
  return reason;
}

std::string uninstall(const std::string& unitFolder, SystemctlRunner& runner) {
  namespace fs = std::filesystem;
  const fs::path unit = fs::path(withTrailingSlash(unitFolder)) / kUnitFileName;
  std::error_code error;
  if (!fs::remove(unit, error)) {
    if (error) return "cannot remove " + unit.string() + ": " + error.message();
    return std::string("the service ") + kServiceName + " is not installed (no " + unit.string() + ")";
  }
  return reload(runner);
}

}  // namespace ostrel::service
