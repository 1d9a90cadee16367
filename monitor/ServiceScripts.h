#pragma once
// The service scripts the monitor writes into the program folder at every
// start: for the server and for each companion module one script that
// installs and starts its systemd service and one that stops and removes
// it. They run as root (directly, or through pkexec; RunAsAdmin), so
// everything they need is written into them: the unit folder and the
// program's path, quoted for the shell.
//
// Install: write the unit file, `systemctl daemon-reload`, `systemctl
// enable --now` (enabled at boot, started now). For a service that is
// installed already this rewrites the same unit and starts it.
// Uninstall: `systemctl disable --now`, remove the unit file,
// `systemctl daemon-reload`.
//
// Shell scripts have LF line ends and are UTF-8, as the paths are.

#include <string>
#include <string_view>

namespace ostrel::monitor {

struct ServiceEntry {
  const char* serviceName;      // the systemd unit's name without ".service"
  const char* executable;       // program in the program folder
  const char* installScript;    // in the program folder
  const char* uninstallScript;  // in the program folder
};

// The three services, in the order their scripts are written.
inline constexpr ServiceEntry kServerService{"LibServer", "ostrel", "_inst_lib.sh", "_uninst_lib.sh"};
inline constexpr ServiceEntry kPellionService{"Pellionsvc", "pellion_srv", "_inst_pellion.sh", "_uninst_pellion.sh"};
inline constexpr ServiceEntry kCorvaleService{"Corvalesvc", "corvale_srv", "_inst_corvale.sh", "_uninst_corvale.sh"};
inline constexpr ServiceEntry kServiceEntries[] = {kServerService, kPellionService, kCorvaleService};

// The unit file of `entry` for the program folder `appDir` (ending in
// "/"): the server's is the one `ostrel INSTALL` writes (run as the
// service user, service::serviceUser()); a module's runs its program as a
// simple service started at boot.
std::string unitFileText(const ServiceEntry& entry, const std::string& appDir);

// Why the service of `entry` cannot be installed from `appDir` (a path
// systemd cannot run), or an empty text.
std::string installProblem(const ServiceEntry& entry, const std::string& appDir);

// The scripts' text. `unitFolder` ends in "/". The server's install
// script first makes the service user and gives it the program folder's
// writable parts, as `ostrel INSTALL` does. When installProblem() is not
// empty, the install script only prints it and fails.
std::string installScriptText(const ServiceEntry& entry, const std::string& appDir, const std::string& unitFolder);
std::string uninstallScriptText(const ServiceEntry& entry, const std::string& unitFolder);

// `text` as one shell word in single quotes, taken literally by /bin/sh
// whatever it holds.
std::string shellQuote(std::string_view text);

}  // namespace ostrel::monitor
