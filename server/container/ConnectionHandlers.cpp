// Login check and connection handling: the program codes, the
// authentication and authorisation hooks (with the check of a hosted
// account's own pairs), the connect handler (address restriction, busy
// flag, binding the session to its account, SESSIONS row) and the
// disconnect handler.

#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "platform/db/AttachmentPool.h"
#include "platform/fs/FileNames.h"
#include "platform/text/AsciiText.h"
#include "platform/text/LogText.h"
#include "platform/text/Utf8.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/core/AccountEngines.h"
#include "server/core/AccountLogin.h"
#include "server/core/AccountRegistry.h"
#include "server/core/BusyFlag.h"
#include "server/core/DataFolders.h"
#include "server/core/ServerGlobals.h"
#include "server/core/TextRoutines.h"

namespace ostrel::container {

namespace {

constexpr const char* kLabelQzr = "QZR";
// How long the attachment of an account's login check is kept for the
// session that follows an accepted login.
constexpr auto kCheckAttachmentKept = std::chrono::seconds(5);

// One login pair matches when both name and password are equal. A pair
// that was never set (empty name and password) matches nothing: it would
// let a lone program code with an empty password in.
bool pairMatches(const std::string& name, const std::string& password, const std::string& pairId,
                 const std::string& pairPass) {
  if (pairId.empty() && pairPass.empty()) return false;
  return name == pairId && password == pairPass;
}

bool sameAddress(const std::string& a, const std::string& b) { return text::equalsIgnoreCase(a, b); }

}  // namespace

// The engine says so, or the file system of the program folder's
// databases has next to nothing free.
bool TLibServer::sessionLogDiskFull(const std::string& error) {
  if (error.find("No space left on device") != std::string::npos) return true;
  struct statvfs st {};
  const std::string folder = methods::AppDir() + "db/";
  if (::statvfs(folder.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize < (1u << 20);
}

namespace {

}  // namespace

std::string ProgramLabel(const std::string& user) {
  if (user.empty()) return "Unknown";
  switch (user.front()) {
    case 'A': return "Add Utility";
    case 'I': return "IO Utility";
    case 'L': return "Admin Program";
    case 'M': return kLabelQzr;
    case 'S': return "Search Utility";
    default: return {};
  }
}

std::string UserWithoutProgramCode(const std::string& user) {
  if (user.empty()) return {};
  std::size_t pos = 0;
  bool ok = true;
  text::decodeUtf8At(user, pos, ok);
  return user.substr(pos);
}

bool CheckProgramLogin(const methods::ProgramLogins& p, const std::string& user, const std::string& password) {
  if (user.empty()) return false;
  const char code = user.front();
  const std::string name = UserWithoutProgramCode(user);
  if (code == 'I' && pairMatches(name, password, p.IoId, p.IoPass)) return true;
  if (code == 'A' && pairMatches(name, password, p.AddId, p.AddPass)) return true;
  if (code == 'S' && pairMatches(name, password, p.SearchId, p.SearchPass)) return true;
  return pairMatches(name, password, p.AdminId, p.AdminPass);
}

bool CheckProgramLogin(const std::string& user, const std::string& password) {
  return CheckProgramLogin(methods::MainAccount()->logins(), user, password);
}

// A client that names no account is checked against the main library's
// pairs; one that names an account against that account's own pairs only,
// read afresh from its main library. The rule is the same in every mode
// and at every moment: NoAuthCheck and earlier sessions play no part.
// Nothing here changes an account, a value or a file: only the connect
// handler of an accepted login binds the session to its account.
//
// A refused account login gets the same answer whether the id names no
// account or the password is wrong, and no sooner than the settings'
// accountRefusalTime (kAccountRefusalTime) after its check began, so
// neither the answer nor its timing tells which account ids exist. The
// server waits for that moment without holding a handshake worker.
//
// When the account's logins cannot be read (its database fails, or the
// server has no room to read them), the check throws: the client is told
// the server cannot check the login now, never that its password is
// wrong, and the attempt does not count as a failed login.
void TLibServer::DSAuthenticationManager1UserAuthenticate(const rpc::ConnectInfo& info, bool& valid) {
  const rpc::ConnectProperties& p = info.properties;
  valid = false;
  if (p.uniqueId.empty()) {
    valid = CheckProgramLogin(p.user, p.password);
    return;
  }
  info.refuseNotBefore = std::chrono::steady_clock::now() + settings_.accountRefusalTime;
  // An id no account can have is refused with the reason, which tells
  // nothing about which accounts exist, after the same time as any other.
  if (std::string problem = methods::AccountIdFormProblem(p.uniqueId); !problem.empty())
    throw std::runtime_error(problem);
  const std::optional<methods::ProgramLogins> logins = accountLogins(p.uniqueId);
  valid = logins && CheckProgramLogin(*logins, p.user, p.password);
  if (valid) sessionAccounts_.keepCheckedLogins(info.session.sessionName(), *logins);
}

// The pairs recorded when the account's engine last stopped stand while
// its main library is unchanged, so a login check of an account whose
// engine does not run starts none. Otherwise the check reads them through
// the engine; one is started for a client that has not logged in only
// within the spare count of engines no session holds.
std::optional<methods::ProgramLogins> TLibServer::accountLogins(const std::string& accountId) {
  const std::string appDir = methods::AppDir();
  if (!methods::AccountIdProblem(appDir, accountId).empty()) return std::nullopt;
  std::optional<methods::ProgramLogins> read;
  if (!methods::RecordedLibraryLogins(appDir, accountId, read)) {
    const std::optional<methods::EngineLogin> engine = methods::AccountEngineForLoginCheck(appDir, accountId);
    if (!engine) return std::nullopt;
    try {
      methods::Folders folders = methods::DeriveFolderFiles(appDir, accountId + "/");
      folders.DbFilesDir = engine->host + ":" + folders.DbFilesDir;
      // The check's attachment stays idle for a moment: the session of an
      // accepted login takes it (or finds the database open) for its first
      // statement.
      db::AttachmentPool::instance().holdFor(engine->host + ":", kCheckAttachmentKept);
      read = methods::ReadLibraryLogins(folders);
    } catch (const std::exception& e) {
      std::cerr << "ostrel: reading the logins of account " << text::quotedForLog(accountId) << ": " << e.what()
                << std::endl;
      throw std::runtime_error("the account's logins cannot be read. Try again later.");
    }
  }
  if (read) return read;
  // No OPTIONS row: the account keeps the pairs it had.
  const auto known = methods::FindAccount(accountId);
  return known ? known->logins() : methods::ProgramLogins{};
}

std::shared_ptr<methods::AccountContext> TLibServer::boundAccount(const rpc::Session& session) const {
  auto account = sessionAccounts_.find(session.sessionName());
  if (!account) throw std::runtime_error("The session is not connected to an account.");
  return account;
}

bool TLibServer::addressAllowed(const std::string& address) const {
  if (IPAddrMode != 1) return true;
  std::lock_guard lock(addressMutex_);
  return std::any_of(AllowedIPAddressLst.begin(), AllowedIPAddressLst.end(),
                     [&](const std::string& allowed) { return sameAddress(allowed, address); });
}

// Every authenticated session may call every remote method.
void TLibServer::DSAuthenticationManager1UserAuthorize(rpc::Session&, const std::string&, bool& valid) {
  valid = true;
}

void TLibServer::DSServer1Connect(rpc::Session& session) {
  const rpc::ConnectProperties& props = session.properties();
  const std::string& accountId = props.uniqueId;
  const std::string sessionId = session.sessionName();
  const std::string address = session.clientAddress();
  const std::string label = ProgramLabel(props.user);
  const std::string user = UserWithoutProgramCode(props.user);
  const std::optional<methods::ProgramLogins> checkedLogins = sessionAccounts_.takeCheckedLogins(sessionId);

  // Address restriction.
  if (!addressAllowed(address)) {
    session.close();
    return;
  }

  // No new clients while a backup or restore of their databases runs.
  const std::string dbFilesDir = accountId.empty()
                                     ? methods::MainAccount()->folders().DbFilesDir
                                     : methods::DeriveFolderFiles(methods::AppDir(), accountId + "/").DbFilesDir;
  if (methods::BusyFlagExists(dbFilesDir)) {
    session.close();
    return;
  }

  // The account switch: the session works for its account from now on.
  // Each accepted login of an account selects the account's main library
  // again and rewrites its connection files, as at start-up for the main
  // library, and the account's pairs become those the login passed.
  std::shared_ptr<methods::AccountContext> account;
  if (accountId.empty()) {
    account = methods::MainAccount();
  } else {
    if (!checkedLogins) throw std::runtime_error("The login of account \"" + accountId + "\" was not checked.");
    account = methods::FindAccount(accountId);
    if (account) {
      account->InitDataFolders();
    } else {
      account = methods::OpenAccount(accountId);
    }
    account->setLogins(*checkedLogins);
    if (IsTavenorHosted) methods::setNoAuthCheck(true);
  }
  sessionAccounts_.bind(sessionId, account);
  if (!accountId.empty()) methods::ClaimAccountEngine(methods::AppDir(), accountId);

  // The SESSIONS row, committed before the client hears it is connected.
  // Values are bound, so any text is stored as typed and the insert cannot
  // fail on a quote. A session the log cannot record could be neither
  // listed, nor cancelled, nor kept in the history: while the log cannot
  // be written, logins are refused and say why; the database error goes
  // to stderr (once per outage), not to the client. A disk too full to
  // take the row is no outage of the log: the session is served without
  // its row rather than every account's logins being refused, and stderr
  // tells (once per spell).
  try {
    EnsureAccountIdColumns();
    if (label != kLabelQzr) logWriter_->write({PrepareSessionInsert(sessionId, address, user, label, accountId)});
  } catch (const std::exception& e) {
    if (sessionLogDiskFull(e.what())) {
      logDiskFull_.failed(e.what());
      std::lock_guard lock(unrecordedMutex_);
      unrecordedSessions_.insert(sessionId);
      return;
    }
    sessionAccounts_.unbind(sessionId);  // no row: its disconnect has nothing to move
    if (!accountId.empty()) methods::ReleaseAccountEngine(methods::AppDir(), accountId);
    logOutage_.failed(e.what());
    throw std::runtime_error("The session log (servlog.fdb) cannot record the session. Try again later.");
  }
  logOutage_.succeeded();
  if (logDiskFull_.down()) logDiskFull_.succeeded();
}

db::SqlConnection::BoundStatement TLibServer::PrepareSessionInsert(const std::string& sessionId,
                                                                   const std::string& address,
                                                                   const std::string& user, const std::string& label,
                                                                   const std::string& accountId) {
  const data::Timestamp now = methods::NowLocal();
  const data::Time startTime{now.time.hour, now.time.minute, 0, 0};
  return {"INSERT INTO SESSIONS (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, ACCOUNTID) "
          "VALUES (?, ?, ?, ?, ?, ?, ?)",
          {sessionId, address, user, label, now.date, startTime, accountId}};
}

void TLibServer::DSServer1Disconnect(rpc::Session& session) {
  // The shared gate keeps housekeeping ticks out while this runs; the
  // timer is switched on at the end, even when this handler failed.
  std::shared_lock gate(housekeepingGate_);
  struct EnableTimerAtEnd {
    TLibServer& self;
    ~EnableTimerAtEnd() {
      if (!self.shuttingDown_) self.Timer1.enable();
    }
  } enableAtEnd{*this};

  // Only a session that passed its connect can have a SESSIONS row: a
  // refused one touches no database here.
  const auto bound = sessionAccounts_.find(session.sessionName());
  const bool connected = bound != nullptr;
  sessionAccounts_.unbind(session.sessionName());
  if (bound && !bound->accountId().empty()) methods::ReleaseAccountEngine(methods::AppDir(), bound->accountId());
  bool unrecorded = false;
  {
    std::lock_guard lock(unrecordedMutex_);
    unrecorded = unrecordedSessions_.erase(session.sessionName()) > 0;
  }
  if (connected && !unrecorded) LogSessionEnd(session.sessionName(), "");
  RunScheduledBackupRestore();
}

}  // namespace ostrel::container
