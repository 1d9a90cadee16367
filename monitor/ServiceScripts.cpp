/*
 * Builds, as plain text, the systemd unit and the install and uninstall shell scripts for one
 * service entry. unitFileText chooses the server's unit from the service library or a generic
 * module unit. installScriptText checks installProblem first, then embeds the quoted unit text and
 * unit path so the script needs no other input. Paths and the unit text are passed through
 * shellQuote before they enter a script.
 */
#include "monitor/ServiceScripts.h"

#include "platform/db/FirebirdRoot.h"
#include "platform/service/ServiceAccount.h"
#include "platform/service/UnitFile.h"

namespace ostrel::monitor {

namespace {

// A module's unit starts after network.target, runs the program as its single ExecStart word,
// stops on SIGTERM and is wanted by multi-user.target, so enabling it starts it at boot.
std::string moduleUnitText(const ServiceEntry& entry, const std::string& program) {
  std::string text;
  text += "[Unit]\n";
  text += std::string("Description=") + entry.serviceName + "\n";
  text += "After=network.target\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + service::systemdExecWord(program) + "\n";
  text += "KillSignal=SIGTERM\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

// unitFolder must end in "/": with LibServer and /etc/systemd/system/ this gives
// /etc/systemd/system/LibServer.service.
std::string unitPath(const ServiceEntry& entry, const std::string& unitFolder) {
  return unitFolder + entry.serviceName + ".service";
}

}  // namespace

std::string shellQuote(std::string_view text) { return service::shellWord(text); }

std::string unitFileText(const ServiceEntry& entry, const std::string& appDir) {
  const std::string program = appDir + entry.executable;
  // Compared as text, not by pointer, so a copy of kServerService is still treated as the server.
  if (std::string_view(entry.serviceName) == kServerService.serviceName) {
    return service::unitText(program, service::serviceUser());
  }
  return moduleUnitText(entry, program);
}

std::string installProblem(const ServiceEntry& entry, const std::string& appDir) {
  return service::unitPathProblem(appDir + entry.executable);
}

std::string installScriptText(const ServiceEntry& entry, const std::string& appDir, const std::string& unitFolder) {
  const std::string name = entry.serviceName;
  std::string text;
  text += "#!/bin/sh\n";
  text += "# Installs the service " + name + " and starts it.\n";
  if (const std::string problem = installProblem(entry, appDir); !problem.empty()) {
    // Written all the same, so that running it says why nothing happens.
    text += "echo " + shellQuote("cannot install the service " + name + ": " + problem) + " >&2\n";
    text += "exit 1\n";
    return text;
  }
  // Only the server's script creates the service account, using the shared lock folder under the
  // program folder's Firebird root.
  if (name == kServerService.serviceName) text += service::serviceAccountCommands(
        appDir, service::serviceUser(), db::sharedLockFolder(db::programFirebirdRoot(appDir)).string());
  // printf '%s' writes the unit text without interpreting backslashes or percent signs; a failed
  // write ends the script before systemctl runs.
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
  // Disabling first stops the service while its unit file still exists; daemon-reload after the
  // removal makes systemd drop the unit.
  text += "systemctl disable --now " + name + "\n";
  text += "rm -f " + shellQuote(unitPath(entry, unitFolder)) + "\n";
  text += "systemctl daemon-reload\n";
  return text;
}

}  // namespace ostrel::monitor
