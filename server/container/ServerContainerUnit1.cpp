// The container's components, its start-up, the service operations, the
// connection set-up handlers and the loading of the program login pairs.

#include "server/container/ServerContainerUnit1.h"

#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "platform/db/DbError.h"
#include "platform/fs/FileNames.h"
#include "platform/memory/MemoryBudget.h"
#include "platform/memory/PhysicalMemory.h"
#include "platform/text/StringList.h"
#include "server/container/OptionValues.h"
#include "server/core/AccountEngines.h"
#include "server/core/ConnectionLoading.h"
#include "server/core/DiskSpace.h"
#include "server/core/OptionsRow.h"
#include "server/core/ProgramFolder.h"
#include "server/core/AccountRegistry.h"
#include "server/methods/RemoteMethods.h"
#include "server/core/Secrets.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/ServerMethodsUnit1.h"

namespace stdfs = std::filesystem;

namespace ostrel::container {

namespace {

rpc::MethodRegistry serverMethods() {
  rpc::MethodRegistry registry;
  methods::RegisterServerMethods(registry);
  return registry;
}

// The transport: filters PC1, RSA and ZLibCompression with the settings
// every client uses too; keep-alive and 512 KB socket buffers.
rpc::ServerConfig transportConfig(const ContainerSettings& settings, const std::string& processToken) {
  rpc::ServerConfig config;
  config.address = settings.bindAddress;
  config.sessionNamePrefix = processToken + kSessionOwnerSeparator;
  config.port = kDefaultPort;
  config.filterIds = rpc::defaultFilterIds();
  config.loginThrottle = settings.loginThrottle;
  config.maxSessionsPerAddress = settings.sessionsPerAddress;
  config.filterSettings.pc1Key = methods::TransportKey();
  config.filterSettings.rsaUseGlobalKey = true;
  config.filterSettings.rsaKeyLength = 1024;
  config.filterSettings.rsaKeyExponent = 3;
  config.filterSettings.compressMoreThan = 1024;
  config.socket.keepAlive = true;
  config.socket.keepAliveTime = std::chrono::milliseconds{1200000};
  config.socket.keepAliveInterval = std::chrono::milliseconds{30000};
  config.socket.bufferBytes = 512 * 1024;
  config.socket.sendTimeout = std::chrono::milliseconds{300000};
  config.spoolKeepFree = [] { return methods::diskLimits().reserveBytes; };
  return config;
}

// AccountQuotaMB and DiskReserveMB: a whole number of MiB, 0 or more; a
// missing or other value keeps the default.
void setDiskLimitsFrom(const text::StringList& options) {
  methods::DiskLimits limits;
  if (const int quota = parseIntegerOr(options.value("AccountQuotaMB"), -1); quota >= 0)
    limits.accountQuotaBytes = static_cast<std::uint64_t>(quota) << 20;
  if (const int reserve = parseIntegerOr(options.value("DiskReserveMB"), -1); reserve >= 0)
    limits.reserveBytes = static_cast<std::uint64_t>(reserve) << 20;
  methods::setDiskLimits(limits);
}

// The account engines: EngineIdleMinutes (default 10; 0: they never stop
// for idleness) and SpareEngines (default 4, 0 or more: how many engines
// no session holds may run when a client that has not logged in wants
// one); no file of an engine may pass the account quota.
void setEngineLimitsFrom(const text::StringList& options, std::chrono::milliseconds idleUnit) {
  methods::EngineLimits limits;
  if (const int minutes = parseIntegerOr(options.value("EngineIdleMinutes"), -1); minutes >= 0)
    limits.idleTime = idleUnit * minutes;
  if (const int spare = parseIntegerOr(options.value("SpareEngines"), -1); spare >= 0) limits.spareEngines = spare;
  limits.fileSizeLimit = methods::diskLimits().accountQuotaBytes;
  methods::setEngineLimits(limits);
}

// MemoryBudgetMB: the memory in MiB the server holds for all its clients
// together; missing, 0 or another value: fitted to the machine.
void setMemoryBudgetFrom(const text::StringList& options) {
  const int mb = parseIntegerOr(options.value("MemoryBudgetMB"), 0);
  memory::MemoryBudget::process().setLimit(mb > 0 ? static_cast<std::size_t>(mb) << 20
                                                  : memory::defaultClientMemoryBudget());
}

void removeQuietly(const std::string& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
}

}  // namespace

methods::ModuleSettings TLibServer::moduleSettings() const {
  std::lock_guard lock(moduleSettingsMutex_);
  return settings_.module;
}

void TLibServer::setModuleSettings(const methods::ModuleSettings& settings) {
  std::lock_guard lock(moduleSettingsMutex_);
  settings_.module = settings;
}

TLibServer::TLibServer(ContainerSettings settings)
    : Timer1(settings.housekeepingPeriod),
      settings_(std::move(settings)),
      DSServer1(transportConfig(settings_, processToken_), serverMethods(), [this](rpc::Session& session) {
        return std::make_unique<methods::TServerMethods1>(boundAccount(session), moduleSettings());
      }) {
  SQLConnectionLocal.setParams(methods::designTimeParams());
  SQLConnectionQLog.setParams(methods::designTimeParams());
  SQLConnectionLocal.setBeforeConnect([this](db::SqlConnection& c) { SQLConnectionLocalBeforeConnect(c); });
  SQLConnectionQLog.setBeforeConnect([this](db::SqlConnection& c) { SQLConnectionLogBeforeConnect(c); });
  SQLConnectionLogWriter.setParams(methods::designTimeParams());
  SQLConnectionLogWriter.setBeforeConnect([this](db::SqlConnection& c) { SQLConnectionLogBeforeConnect(c); });
  logWriter_ = std::make_unique<SessionLogWriter>(SQLConnectionLogWriter, [] {
    const methods::Folders folders = methods::MainAccount()->folders();
    return methods::ProgramDataDbDir(folders.AppDir) + folders.LogIniName;
  });
  DataSetProviderLocal.setExported(false);

  rpc::ServerHooks hooks;
  hooks.authenticate = [this](const rpc::ConnectInfo& info, bool& valid) {
    DSAuthenticationManager1UserAuthenticate(info, valid);
  };
  hooks.authorize = [this](rpc::Session& session, const std::string& request, bool& valid) {
    DSAuthenticationManager1UserAuthorize(session, request, valid);
  };
  hooks.connect = [this](rpc::Session& session) { DSServer1Connect(session); };
  hooks.disconnect = [this](rpc::Session& session) { DSServer1Disconnect(session); };
  DSServer1.setHooks(std::move(hooks));

  Timer1.setOnTimer([this] { Timer1Timer(); });

  try {
    ServiceCreate();
  } catch (const std::exception& e) {
    startupError_ = e.what();
    if (startupError_.empty()) startupError_ = "Unknown error.";
    std::cerr << "ostrel: the server start-up failed: " << startupError_ << std::endl;
  }
}

TLibServer::~TLibServer() {
  // No tick may start from here on; wait for one that runs (a tick holds
  // the timer's tick gate, which the busy mark waits for).
  shuttingDown_ = true;
  // Sessions that wait (for a result log, for the busy flag) stop waiting,
  // so that their threads end with the server.
  moduleSettings().stop->request();
  Timer1.disable();
  { std::unique_lock gate(housekeepingGate_); }
  { const HousekeepingTimer::BusyGuard waitForTheTick(Timer1); }
  DSServer1.stop();
  try {
    ServiceDestroy();
  } catch (const std::exception& e) {
    std::cerr << "ostrel: closing the server container: " << e.what() << std::endl;
  }
  // DSServer1, declared last, is freed first: its sessions end while
  // everything their handlers use is still there.
}

TLibServer::AccountEnginesAtEnd::~AccountEnginesAtEnd() { methods::StopAccountEngines(); }

void TLibServer::ServiceCreate() {
  // Before anything attaches a database: join the folder's running server
  // processes, or be refused when they cannot share its databases.
  folderProcesses_ = std::make_unique<FolderProcesses>(methods::MainAccount()->folders().AppDir, processToken_,
                                                       EngineLockFolder());

  // 1-2: busy flags left behind by an ended program go, and so does the
  // rest of a backup or restore it was killed in.
  RemoveLeftBusyFlags();
  RecoverInterruptedWork();
  IsTavenorHosted = false;
  {
    std::lock_guard lock(logMutex);
    IsAccountid = false;
  }

  // 3-4: the address list and the options; reading errors are ignored.
  readOptions();

  // 5: the port. Port 0 means any free port.
  const std::string port = methods::ServerPort();
  if (!port.empty()) {
    const auto value = parseInteger(port);
    if (!value) throw std::runtime_error("'" + port + "' is not a valid integer value for \"Port\" in " +
                                         methods::kOptionsIniName + ".");
    if (*value < 0 || *value > 65535)
      throw std::runtime_error("\"Port\" " + port + " in " + methods::kOptionsIniName +
                               " is not a TCP port (0 to 65535).");
    DSServer1.setPort(static_cast<std::uint16_t>(*value));
  }

  // 6-12.
  methods::setNoAuthCheck(false);
  EnsureAccountIdColumns();
  LoadProgramLogins();
  // A disk too full to move the rows of the last run's open sessions does
  // not keep the server from starting: they are moved at a later start.
  try {
    ClearSessions();
  } catch (const std::exception& e) {
    if (!sessionLogDiskFull(e.what())) throw;
    std::cerr << "ostrel: the sessions still open at the last end stay in SESSIONS for now: the disk of the "
                 "session log is full ("
              << e.what() << ")" << std::endl;
  }
  RunScheduledBackupRestore();
  DSServer1.start();
  Timer1.enable();
}

void TLibServer::readOptions() {
  const std::string appDir = methods::MainAccount()->folders().AppDir;

  text::StringList addresses;
  const bool read = addresses.loadFromFile(appDir + methods::kAllowedAddressesName);
  {
    std::lock_guard lock(addressMutex_);
    AllowedIPAddressLst.clear();
    if (read) AllowedIPAddressLst = addresses.lines();
  }

  methods::setDiskLimits({});
  setEngineLimitsFrom(text::StringList{}, settings_.engineIdleUnit);
  memory::MemoryBudget::process().setLimit(memory::defaultClientMemoryBudget());
  try {
    text::StringList options;
    if (!options.loadFromFile(appDir + methods::kOptionsIniName)) return;
    setDiskLimitsFrom(options);
    setEngineLimitsFrom(options, settings_.engineIdleUnit);
    setMemoryBudgetFrom(options);
    if (const std::string port = options.value("Port"); !port.empty()) methods::setServerPort(port);
    if (const int timeout = parseIntegerOr(options.value("SessionTimeout"), 0); timeout != 0)
      methods::setSessionTimeout(timeout);
    IPAddrMode = parseIntegerOr(options.value("IPAddrMode"), 0);
    if (const std::string hosted = options.value("IsTavenorHosted"); !hosted.empty())
      IsTavenorHosted = hosted == "Y";
  } catch (const std::exception&) {
    // A broken options file leaves the values read so far.
  }
}

void TLibServer::ServiceStart() { DSServer1.start(); }

void TLibServer::stopService() { DSServer1.stop(); }

void TLibServer::pauseService() { DSServer1.stop(); }

void TLibServer::continueService() { DSServer1.start(); }

bool TLibServer::isAccountid() const {
  std::lock_guard lock(logMutex);
  return IsAccountid;
}

void TLibServer::ServiceDestroy() {
  const methods::Folders folders = methods::MainAccount()->folders();
  {
    std::lock_guard lock(addressMutex_);
    AllowedIPAddressLst.clear();
  }
  removeQuietly(folders.AppDir + "scripts.zip");
  removeQuietly(folders.DataDbDir + "ddlists.zip");
}

void TLibServer::SQLConnectionLocalBeforeConnect(db::SqlConnection& connection) {
  methods::MainAccount()->readFolders([&](const methods::Folders& folders) {
    const std::string library = methods::LibraryFileOfIni(folders.DbIniName);
    methods::loadConnectionFile(connection, library, folders.DataDbDir + folders.DbIniName,
                                methods::LibraryDatabase(folders, library));
  });
}

// The session log always lies in the program folder's own data folder,
// whatever "datadir.txt" or an account say.
void TLibServer::SQLConnectionLogBeforeConnect(db::SqlConnection& connection) {
  methods::MainAccount()->readFolders([&](const methods::Folders& folders) {
    const std::string log = fs::changeFileExt(folders.LogIniName, ".fdb");
    methods::loadConnectionFile(connection, log, methods::ProgramDataDbDir(folders.AppDir) + folders.LogIniName,
                                methods::ProgramDatabase(folders.AppDir, log));
  });
}

void TLibServer::LoadProgramLogins() {
  std::lock_guard lock(localMutex);
  loadProgramLoginsLocked();
}

void TLibServer::loadProgramLoginsLocked() {
  SQLDataSetLocal.close();
  SQLDataSetLocal.setCommandText(std::string("SELECT * FROM ") + methods::kTableOptions);
  SQLDataSetLocal.open();
  ClientDataSetLocal.close();  // a client dataset still open would keep old rows
  ClientDataSetLocal.open();
  ClientDataSetLocal.first();
  if (ClientDataSetLocal.eof()) return;  // no row: the pairs keep their values

  if (IsTavenorHosted) methods::setNoAuthCheck(true);

  methods::MainAccount()->setLogins(methods::ProgramLoginsOfRow(ClientDataSetLocal));
}

}  // namespace ostrel::container
