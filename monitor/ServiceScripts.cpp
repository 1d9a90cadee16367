#include "monitor/ServiceScripts.h"

#include "platform/service/UnitFile.h"

namespace ostrel::monitor {

namespace {

// One ExecStart word as systemd reads it: '%' and '$' doubled; a word with
// blanks, quotes or backslashes in double quotes with C-style escapes.
std::string systemdExecWord(const std::string& path) {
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

std::string moduleUnitText(const ServiceEntry& entry, const std::string& program) {
  std::string text;
  text += "[Unit]\n";
  text += std::string("Description=") + entry.serviceName + "\n";
  text += "After=network.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + systemdExecWord(program) + "\n";
  text += "KillSignal=SIGTERM\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

std::string unitPath(const ServiceEntry& entry, const std::string& unitFolder) {
  return unitFolder + entry.serviceName + ".service";
}

}  // namespace

std::string shellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string unitFileText(const ServiceEntry& entry, const std::string& appDir) {
  const std::string program = appDir + entry.executable;
  if (std::string_view(entry.serviceName) == kServerService.serviceName) return service::unitText(program);
  return moduleUnitText(entry, program);
}

std::string installScriptText(const ServiceEntry& entry, const std::string& appDir, const std::string& unitFolder) {
  const std::string name = entry.serviceName;
  std::string text;
  text += "#!/bin/sh\n";
  text += "# Installs the service " + name + " and starts it.\n";
  text += "printf '%s' " + shellQuote(unitFileText(entry, appDir)) + " > " +
          shellQuote(unitPath(entry, unitFolder)) + " || exit 1\n";
  text += "systemctl daemon-reload\n";
  text += "systemctl enable --now " + name + "\n";
  return text;
}

std::string uninstallScriptText(const ServiceEntry& entry, const std::string& unitFolder) {
  const std::string name = entry.serviceName;
  std::string text;
  text += "#!/bin/sh\n";
  text += "# Stops the service " + name + " and removes it.\n";
  text += "systemctl disable --now " + name + "\n";
  text += "rm -f " + shellQuote(unitPath(entry, unitFolder)) + "\n";
  text += "systemctl daemon-reload\n";
  return text;
}

}  // namespace ostrel::monitor
