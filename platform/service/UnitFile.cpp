#include "platform/service/UnitFile.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "platform/fs/AtomicFile.h"
#include "platform/fs/FileReplace.h"
#include "platform/text/Utf8.h"

namespace ostrel::service {

namespace {

std::string withTrailingSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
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

std::string unitPathProblem(const std::string& execStart) {
  if (execStart.empty() || execStart.front() != '/') return "the program's path is not absolute: " + execStart;
  if (!text::isValidUtf8(execStart)) {
    return "systemd cannot run a program whose path is not UTF-8; move the program folder to a path in UTF-8";
  }
  if (execStart.find(':') != std::string::npos) {
    // BindPaths= (a folder under /home or /tmp) splits its value at ':',
    // and Firebird reads what comes before a ':' in a database path as a
    // host to connect to.
    return "the program's path holds a ':', which systemd (BindPaths=) and Firebird read as a separator: " +
           execStart + "; move the program folder to a path without one";
  }
  for (unsigned char c : execStart) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '\'') {
      return "systemd cannot run a program whose path holds a quote, a backslash or a control character "
             "(a tab, a line break): " +
             execStart + "; move the program folder to a path without them";
    }
  }
  return {};
}

namespace {

// Specifiers doubled, the whole in double quotes when it holds a space.
// Neither the program (ExecStart's first word) nor a path setting expands
// variables, so '$' stays as written.
std::string systemdWord(const std::string& path) {
  std::string escaped;
  for (char c : path) {
    if (c == '%') escaped += '%';
    escaped += c;
  }
  return path.find(' ') == std::string::npos ? escaped : "\"" + escaped + "\"";
}

bool isUnder(const std::string& path, const char* folder) { return path.rfind(folder, 0) == 0; }

}  // namespace

std::string systemdExecWord(const std::string& path) { return systemdWord(path); }

std::string systemdPathWord(const std::string& path) { return systemdWord(path); }

std::string unitFolder() {
  const char* value = std::getenv(kUnitFolderVariable);
  if (value != nullptr && *value != '\0') return withTrailingSlash(value);
  return kDefaultUnitFolder;
}

std::string unitFolderProblem(const std::string& unitFolder, bool systemdMustRun) {
  struct stat st {};
  if (::stat(unitFolder.c_str(), &st) != 0)
    return "the unit folder " + unitFolder + " cannot be used: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "the unit folder " + unitFolder + " is not a folder";
  if (::access(unitFolder.c_str(), W_OK) != 0)
    return "cannot write in the unit folder " + unitFolder + ": " + std::strerror(errno);
  if (systemdMustRun && sd_booted() <= 0)
    return std::string("systemd is not this system's service manager (PID 1), so it would never run the "
                       "service; set ") +
           kUnitFolderVariable + " to write the unit into another folder";
  return {};
}

std::string unitText(const std::string& execStart, const std::string& user) {
  const std::string folder = std::filesystem::path(execStart).parent_path().string();
  // Folders that the sandbox hides (home folders) or replaces (/tmp) come
  // back by a bind mount of the program folder onto itself.
  const bool inHome = isUnder(folder, "/home/") || isUnder(folder, "/root/") || isUnder(folder, "/run/user/");
  const bool inTmp = isUnder(folder, "/tmp/") || isUnder(folder, "/var/tmp/");
  std::string text;
  text += "[Unit]\n";
  text += std::string("Description=") + kServiceDisplayName + "\n";
  text += "After=network.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=notify\n";
  text += "ExecStart=" + systemdExecWord(execStart) + "\n";
  text += "User=" + user + "\n";
  text += "KillSignal=SIGTERM\n";
  text += "Restart=on-failure\n";
  // Room for thousands of sessions; the program raises its soft limit to this.
  text += "LimitNOFILE=65536\n";
  // What the service creates stays within its group (the monitor's users
  // share it).
  text += "UMask=0007\n";
  // The port (930) is below 1024: that right and no other.
  text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  text += "NoNewPrivileges=yes\n";
  // The whole system is read-only; the program folder is the one place
  // the service and the tools it starts (gbak) write: databases, the
  // engine's lock files, data, backup and restore folders.
  text += "ProtectSystem=strict\n";
  text += std::string("ProtectHome=") + (inHome ? "tmpfs" : "yes") + "\n";
  text += (inHome || inTmp ? "BindPaths=" : "ReadWritePaths=") + systemdPathWord(folder) + "\n";
  text += "PrivateTmp=yes\n";
  // No PrivateDevices and no RemoveIPC: the engine's lock files lie in
  // /dev/shm, shared with the monitor and the tools that open the same
  // databases; a private /dev/shm, or lock files removed at a stop while
  // another program still holds them, would give one database two lock
  // tables. No device nodes beyond the pseudo devices, though.
  text += "DevicePolicy=closed\n";
  text += "PrivateMounts=yes\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "ProtectProc=invisible\n";
  text += "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n";
  text += "RestrictNamespaces=yes\n";
  text += "RestrictRealtime=yes\n";
  // RestrictSUIDSGID is left out: the program folder's folders are
  // set-group-ID so that the engine's lock files stay shared, and copying
  // such a folder (a new hosted account) creates one.
  text += "LockPersonality=yes\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=@system-service\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string install(const std::string& unitFolder, const std::string& execStart, const std::string& user,
                    SystemctlRunner& runner) {
  namespace fs = std::filesystem;
  if (std::string problem = unitPathProblem(execStart); !problem.empty()) return problem;
  const fs::path folder(withTrailingSlash(unitFolder));
  const fs::path unit = folder / kUnitFileName;
  // A unit that was there before comes back when systemd cannot take the
  // new one; otherwise the new file goes again.
  std::optional<std::string> previous;
  if (std::ifstream in(unit, std::ios::binary); in) previous = std::string(std::istreambuf_iterator<char>(in), {});
  {
    // Written beside the unit and renamed over it, so systemd never reads a
    // half-written unit.
    ostrel::fs::AtomicFile file(unit.string(),
                                folder.string() + "." + kUnitFileName + "." + std::to_string(::getpid()) + "-");
    std::error_code error = file.openError();
    if (!error) error = file.write(unitText(execStart, user));
    if (!error) error = file.setMode(0644);
    if (error) return "cannot write " + unit.string() + ": " + error.message();
    if (const std::error_code error = file.commit()) return "cannot write " + unit.string() + ": " + error.message();
  }
  const std::string reason = reload(runner);
  if (!reason.empty()) {
    std::error_code ignored;
    if (previous) {
      ostrel::fs::replaceFileContents(unit.string(), *previous);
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
