/*
 * Carries out service-manager requests by running systemctl. Connect remembers a host once
 * `systemctl show -p Version` answers, and opening a service remembers its unit once `systemctl
 * show` finds it loaded. Start and control requests must pass an open-with-full-access check and a
 * state check before the matching systemctl command runs. Full access and the runner come from
 * currentServiceControl, which returns the control set by the innermost ScopedServiceControl, else
 * root-ness and the systemctl on PATH.
 */
#include "monitor/srvman.h"

#include <unistd.h>

#include <vector>

namespace ostrel::monitor {

namespace {

// Manager rights that only read: connecting, listing services, reading
// the lock status, generic read.
constexpr std::uint32_t kReadOnlyManagerAccess =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | GENERIC_READ;

// Set by ScopedServiceControl; main thread only, like every wrapper.
std::optional<ServiceControl> scopedControl;

// The value of "key=" in the lines of `text`; nothing when absent.
std::optional<std::string> showValue(std::string_view text, std::string_view key) {
  // Returns the first line that starts with the key followed directly by '=', with any trailing
  // '\r' cut off. "LoadStateX=..." and a bare "LoadState" do not match, and "LoadState=" yields an
  // empty string.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      return std::string(line.substr(key.size() + 1));
    }
    // For the last line without '\n', end is size(), so start steps past the end and the loop
    // stops.
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

ServiceControl currentServiceControl() {
  if (scopedControl) return *scopedControl;
  return ServiceControl{nullptr, ::geteuid() == 0};
}

// Saving the previous value lets nested scopes restore in reverse order of creation.
ScopedServiceControl::ScopedServiceControl(const ServiceControl& control) : previous_(scopedControl) {
  scopedControl = control;
}

ScopedServiceControl::~ScopedServiceControl() { scopedControl = previous_; }

UnitStatus unitStatusFromShow(std::string_view showOutput) {
  UnitStatus status;
  const auto load = showValue(showOutput, "LoadState");
  // Missing, empty or "not-found" leaves known false and state 0. Any other LoadState is known,
  // even if ActiveState matches no case below and the state stays 0. Example: "LoadState=loaded",
  // "ActiveState=active", "StatusText=Paused" gives 7.
  if (!load || load->empty() || *load == "not-found") return status;
  status.known = true;
  const std::string active = showValue(showOutput, "ActiveState").value_or("");
  if (active == "inactive" || active == "failed") {
    status.state = SERVICE_STOPPED;
  } else if (active == "activating") {
    status.state = SERVICE_START_PENDING;
  } else if (active == "deactivating") {
    status.state = SERVICE_STOP_PENDING;
  } else if (active == "active" || active == "reloading" || active == "refreshing") {
    status.state = showValue(showOutput, "StatusText").value_or("") == "Paused" ? SERVICE_PAUSED : SERVICE_RUNNING;
  }
  return status;
}

std::string unitNameOf(const std::string& serviceName) {
  // Any dot counts as naming the type: "ostrel" becomes "ostrel.service", while "a.socket" and
  // "a.b" are kept as given.
  return serviceName.find('.') == std::string::npos ? serviceName + ".service" : serviceName;
}

TServiceManager::TServiceManager() : TServiceManager(currentServiceControl()) {}

TServiceManager::TServiceManager(const ServiceControl& control) : control_(control) {}

service::ProcessResult TServiceManager::systemctl(std::vector<std::string> args) {
  if (ServiceControlManager && !ServiceControlManager->empty()) {
    // An empty host means this machine and adds no -H.
    args.insert(args.begin(), {"-H", *ServiceControlManager});
  }
  service::SystemctlRunner& runner = control_.runner != nullptr ? *control_.runner : spawnRunner_;
  try {
    return runner.run(args);
  } catch (...) {
    return {};  // a runner that cannot run reads as a failed call
  }
}

// Clearing first means a refused or failed Connect leaves no manager open. The host is stored
// before the probe because systemctl() reads it to add -H.
bool TServiceManager::Connect(const char* MachineName, const char* /*DatabaseName*/, std::uint32_t Access) {
  ServiceControlManager.reset();
  if ((Access & ~kReadOnlyManagerAccess) != 0 && !control_.fullAccess) return false;
  const std::string host = MachineName != nullptr ? MachineName : "";
  ServiceControlManager = host;
  if (systemctl({"show", "-p", "Version"}).exitCode != 0) ServiceControlManager.reset();
  return ServiceControlManager.has_value();
}

bool TServiceManager::openService(const std::string& serviceName, bool fullAccess) {
  // A failed open leaves no service open, not a previously opened one.
  ServiceHandle.reset();
  serviceFullAccess_ = false;
  if (!ServiceControlManager || serviceName.empty()) return false;
  if (fullAccess && !control_.fullAccess) return false;
  const std::string unit = unitNameOf(serviceName);
  const service::ProcessResult shown = systemctl({"show", "-p", "LoadState,ActiveState,SubState,StatusText", unit});
  if (shown.exitCode != 0 || !unitStatusFromShow(shown.output).known) return false;
  ServiceHandle = unit;
  serviceFullAccess_ = fullAccess;
  return true;
}

bool TServiceManager::OpenServiceConnection(const std::string& serviceName) {
  return openService(serviceName, false);
}

bool TServiceManager::OpenServiceConnectionWithFullAccess(const std::string& serviceName) {
  return openService(serviceName, true);
}

std::uint32_t TServiceManager::GetStatus() {
  // Each call asks systemd afresh; nothing is cached between calls.
  if (!ServiceHandle) return 0;
  const service::ProcessResult shown =
      systemctl({"show", "-p", "LoadState,ActiveState,SubState,StatusText", *ServiceHandle});
  if (shown.exitCode != 0) return 0;
  return unitStatusFromShow(shown.output).state;
}

bool TServiceManager::control(std::int32_t msg) {
  // Needs a service opened with full access. The current state is read first, so a request that
  // does not fit that state is refused without running systemctl.
  if (!ServiceHandle || !serviceFullAccess_) return false;
  const std::uint32_t state = GetStatus();
  std::vector<std::string> args;
  switch (msg) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      if (state != SERVICE_RUNNING && state != SERVICE_START_PENDING && state != SERVICE_PAUSED) return false;
      args = {"stop", "--no-block", *ServiceHandle};
      break;
    case SERVICE_CONTROL_PAUSE:
      if (state != SERVICE_RUNNING) return false;
      args = {"kill", "-s", "SIGUSR1", *ServiceHandle};
      break;
    case SERVICE_CONTROL_CONTINUE:
      if (state != SERVICE_PAUSED) return false;
      args = {"kill", "-s", "SIGUSR2", *ServiceHandle};
      break;
    default:
      return false;
  }
  return systemctl(std::move(args)).exitCode == 0;
}

bool TServiceManager::StartService() { return StartService(0, ""); }

bool TServiceManager::StartService(std::uint32_t NumberOfArgument, const char* /*ServiceArgVectors*/) {
  // The state must be exactly SERVICE_STOPPED; a state that cannot be read (0) is refused too.
  if (NumberOfArgument != 0) return false;
  if (!ServiceHandle || !serviceFullAccess_) return false;
  if (GetStatus() != SERVICE_STOPPED) return false;
  return systemctl({"start", "--no-block", *ServiceHandle}).exitCode == 0;
}

bool TServiceManager::StopService() { return control(SERVICE_CONTROL_STOP); }

// These three discard control's result, so a refusal is silent.
void TServiceManager::PauseService() { control(SERVICE_CONTROL_PAUSE); }

void TServiceManager::ContinueService() { control(SERVICE_CONTROL_CONTINUE); }

void TServiceManager::ShutdownService() { control(SERVICE_CONTROL_SHUTDOWN); }

bool TServiceManager::SendMsgToService(std::int32_t msg, SERVICE_STATUS& srvStat) {
  const bool accepted = control(msg);
  // The state is read even when control refused. With --no-block, it may still show the state
  // before the request took effect.
  srvStat.dwCurrentState = GetStatus();
  return accepted;
}

}  // namespace ostrel::monitor
