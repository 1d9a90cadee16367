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

// Why systemd cannot run the program at `execStart` from a unit, or an
// empty text when it can. systemd refuses a program whose path holds a
// quote, a backslash or a control character (a tab, a line break), and
// every line that is not UTF-8, however it is written; a ':' is refused too
// (BindPaths= splits at it, Firebird reads it as a host separator).
std::string unitPathProblem(const std::string& execStart);

// Why the unit cannot go into `unitFolder`, or an empty text when it can:
// the folder is missing, no folder or not writable, or (when
// `systemdMustRun`, for the system's own unit folder) systemd is not the
// running service manager, so the unit would never run. Checked before
// anything is changed.
std::string unitFolderProblem(const std::string& unitFolder, bool systemdMustRun);

// The unit text that runs the program `execStart` (an absolute path that
// unitPathProblem() accepts) as the system user `user`, with the least
// rights: no capability but binding ports below 1024, a read-only system,
// no home folders, private /tmp and devices, and the program folder (the
// folder of `execStart`) the only place it writes.
std::string unitText(const std::string& execStart, const std::string& user);

// The program path as systemd reads ExecStart's first word: specifiers
// ('%') are doubled, '$' stays as written (the program is never a
// variable), and a path with spaces is put in double quotes.
std::string systemdExecWord(const std::string& path);

// A folder as systemd reads a path setting (ReadWritePaths=, BindPaths=):
// specifiers doubled, in double quotes when it holds spaces.
std::string systemdPathWord(const std::string& path);

// Writes `unitFolder` + "LibServer.service" for `execStart` run as `user`
// (replacing an older one whole) and runs `systemctl daemon-reload`. A
// path that unitPathProblem() refuses writes nothing.
// Returns an empty text on success, else the reason.
std::string install(const std::string& unitFolder, const std::string& execStart, const std::string& user,
                    SystemctlRunner& runner);

// Removes `unitFolder` + "LibServer.service" and runs
// `systemctl daemon-reload`. A unit that is not installed is a failure.
// Returns an empty text on success, else the reason.
std::string uninstall(const std::string& unitFolder, SystemctlRunner& runner);

}  // namespace ostrel::service
