#pragma once
// The systemd unit of the service `LibServer`.
//
// Installing the service writes the unit file into the unit folder and has
// systemd read its units again; uninstalling removes the file and reloads.
// The unit folder is a setting so tests and packagers can point it
// elsewhere.

#include <string>

#include "platform/service/SystemctlRunner.h"

namespace ostrel::service {

inline constexpr const char* kServiceName = "LibServer";
inline constexpr const char* kUnitFileName = "LibServer.service";
inline constexpr const char* kServiceDisplayName = "Vantry Library Server";
inline constexpr const char* kDefaultUnitFolder = "/etc/systemd/system/";
// Environment variable that overrides the unit folder.
inline constexpr const char* kUnitFolderVariable = "OSTREL_UNIT_DIR";

// The unit folder in force: $OSTREL_UNIT_DIR when set and not empty, else
// /etc/systemd/system/; always ends in '/'.
std::string unitFolder();

// The unit text for the program `execStart` (an absolute path). The path is
// quoted for systemd when it holds spaces, quotes or backslashes, and its
// '%' and '$' are escaped, so every path runs as written.
std::string unitText(const std::string& execStart);

// One command-line word as systemd reads ExecStart: specifiers ('%') and
// variables ('$') are doubled; a word with blanks, quotes or backslashes is
// put in double quotes with C-style escapes.
std::string systemdExecWord(const std::string& path);

// Writes `unitFolder` + "LibServer.service" for `execStart` (replacing an
// older one whole) and runs `systemctl daemon-reload`.
// Returns an empty text on success, else the reason.
std::string install(const std::string& unitFolder, const std::string& execStart, SystemctlRunner& runner);

// Removes `unitFolder` + "LibServer.service" and runs
// `systemctl daemon-reload`. A unit that is not installed is a failure.
// Returns an empty text on success, else the reason.
std::string uninstall(const std::string& unitFolder, SystemctlRunner& runner);

}  // namespace ostrel::service
