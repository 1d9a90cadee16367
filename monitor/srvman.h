#pragma once
// TServiceManager: the monitor's door to the service manager, systemd.
//
// A wrapper lives for one routine: it opens the manager once and one
// service once, is asked what it needs, and goes. systemd hands out no
// handles, so "open" here means "checked and remembered"; nothing needs
// closing. No operation throws: every failure shows only as a false result
// (or not at all for the operations without one).
//
// How the service manager's requests map onto systemctl (all through one
// SystemctlRunner, so tests can stand a scripted systemctl in its place):
//
//   Connect       the manager answers (`systemctl show -p Version`); any
//                 access beyond reading status needs full access (root)
//   Open...       the unit "<name>.service" is known: its LoadState is not
//                 "not-found"; full access again needs root
//   GetStatus     `systemctl show -p LoadState,ActiveState,SubState,StatusText`
//                 read as a state code (unitStatusFromShow)
//   StartService  `systemctl start --no-block`, accepted only for a stopped
//                 service, as the service manager refuses to start one that
//                 runs; the request is queued and the call returns at once
//   StopService   `systemctl stop --no-block`, accepted only for a service
//                 that runs, starts or is paused
//   Pause, Continue  `systemctl kill -s SIGUSR1` / `-s SIGUSR2`: the server
//                 stops or resumes listening and reports "Paused"/"Running"
//   Shutdown      a stop: systemd has no shutdown request of its own

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/service/SystemctlRunner.h"

namespace ostrel::monitor {

// Access rights of the service manager's interface. Only whether a right
// beyond reading is asked for matters here.
inline constexpr std::uint32_t SC_MANAGER_CONNECT = 0x1;
inline constexpr std::uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x4;
inline constexpr std::uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x10;
inline constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr std::uint32_t GENERIC_READ = 0x80000000;
inline constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

// Control codes of SendMsgToService.
inline constexpr std::int32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::int32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::int32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::int32_t SERVICE_CONTROL_SHUTDOWN = 5;

// Current-state codes: 0 is none of them (unknown, or not readable).
inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

// The answer of a service to a control request.
struct SERVICE_STATUS {
  std::uint32_t dwCurrentState = 0;
};

// What the wrappers work with: the systemctl runner and whether this
// process may change services (full access). Process-wide; see
// currentServiceControl().
struct ServiceControl {
  service::SystemctlRunner* runner = nullptr;  // not owned; null: `systemctl` on PATH
  bool fullAccess = false;
};

// The control in force: the one set by the innermost ScopedServiceControl,
// else the systemctl found on PATH, with full access exactly when the
// process runs as root.
ServiceControl currentServiceControl();

// Makes `control` the current one for its own lifetime (tests).
class ScopedServiceControl {
 public:
  explicit ScopedServiceControl(const ServiceControl& control);
  ~ScopedServiceControl();
  ScopedServiceControl(const ScopedServiceControl&) = delete;
  ScopedServiceControl& operator=(const ScopedServiceControl&) = delete;

 private:
  std::optional<ServiceControl> previous_;
};

// What `systemctl show` says of a unit.
struct UnitStatus {
  bool known = false;       // LoadState present and not "not-found"
  std::uint32_t state = 0;  // the state code, 0 when not known
};

// Reads the lines "LoadState=...", "ActiveState=..." and "StatusText=..."
// of `systemctl show`: ActiveState inactive or failed gives 1, activating
// 2, deactivating 3, active, reloading or refreshing 4 (7 when StatusText
// is "Paused"), anything else 0.
UnitStatus unitStatusFromShow(std::string_view showOutput);

// "<name>.service", or the name as it stands when it names its unit type.
std::string unitNameOf(const std::string& serviceName);

class TServiceManager {
 public:
  // Works with currentServiceControl().
  TServiceManager();
  explicit TServiceManager(const ServiceControl& control);
  ~TServiceManager() = default;
  TServiceManager(const TServiceManager&) = delete;
  TServiceManager& operator=(const TServiceManager&) = delete;

  // Opens the service manager of `MachineName` (null or empty: this
  // machine; otherwise systemctl's -H) with `Access`. `DatabaseName` names
  // the manager's service database on Windows; systemd has one, so it is
  // not used.
  bool Connect(const char* MachineName, const char* DatabaseName, std::uint32_t Access);
  // Opens the service for reading its status; needs an open manager.
  bool OpenServiceConnection(const std::string& serviceName);
  // The same with full access (start, stop, control): needs root.
  bool OpenServiceConnectionWithFullAccess(const std::string& serviceName);

  bool StartService();
  // systemd passes no arguments to a start, so only a count of 0 is taken.
  bool StartService(std::uint32_t NumberOfArgument, const char* ServiceArgVectors);
  bool StopService();
  void PauseService();
  void ContinueService();
  void ShutdownService();
  // Sends control `msg` (SERVICE_CONTROL_...); `srvStat` receives the
  // state after it. False for an unknown control or a refused one.
  bool SendMsgToService(std::int32_t msg, SERVICE_STATUS& srvStat);

  // The state code of the open service; 0 when none is open or systemd
  // cannot say.
  std::uint32_t GetStatus();
  bool ServiceRunning() { return GetStatus() == SERVICE_RUNNING; }
  bool ServiceStopped() { return GetStatus() == SERVICE_STOPPED; }

  bool managerOpen() const { return ServiceControlManager.has_value(); }
  bool serviceOpen() const { return ServiceHandle.has_value(); }

 private:
  bool openService(const std::string& serviceName, bool fullAccess);
  // Runs systemctl with the host option of the open manager first.
  service::ProcessResult systemctl(std::vector<std::string> args);
  bool control(std::int32_t msg);

  ServiceControl control_;
  service::SpawnSystemctlRunner spawnRunner_;
  // The host of the open manager ("" for this machine); empty when none is
  // open.
  std::optional<std::string> ServiceControlManager;
  // The unit of the open service and whether it was opened with full access.
  std::optional<std::string> ServiceHandle;
  bool serviceFullAccess_ = false;
};

}  // namespace ostrel::monitor
