// Login check and connection handling: the program codes, the
// authentication and authorisation hooks, the connect handler (account
// switch, re-check, address restriction, busy flag, SESSIONS row) and the
// disconnect handler.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "platform/fs/FileNames.h"
#include "platform/text/AsciiText.h"
#include "server/container/ServerContainerUnit1.h"
#include "server/methods/DataFolders.h"
#include "server/methods/ServerGlobals.h"
#include "server/methods/TextRoutines.h"

namespace ostrel::container {

namespace {

constexpr const char* kLabelQzr = "QZR";

// One login pair matches when both name and password are equal. A pair
// that was never set (empty name and password) matches nothing: it would
// let a lone program code with an empty password in.
bool pairMatches(const std::string& name, const std::string& password, const std::string& pairId,
                 const std::string& pairPass) {
  if (pairId.empty() && pairPass.empty()) return false;
  return name == pairId && password == pairPass;
}

bool sameAddress(const std::string& a, const std::string& b) { return text::equalsIgnoreCase(a, b); }

bool busyFlagExists() {
  std::error_code ec;
  return std::filesystem::exists(methods::currentFolders().DbFilesDir + methods::kBusyFlagName, ec);
}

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

bool CheckProgramLogin(const std::string& user, const std::string& password) {
  if (user.empty()) return false;
  const char code = user.front();
  const std::string name = user.substr(1);
  const methods::ProgramLogins p = methods::programLogins();
  if (code == 'I' && pairMatches(name, password, p.IoId, p.IoPass)) return true;
  if (code == 'A' && pairMatches(name, password, p.AddId, p.AddPass)) return true;
  if (code == 'S' && pairMatches(name, password, p.SearchId, p.SearchPass)) return true;
  return pairMatches(name, password, p.AdminId, p.AdminPass);
}

bool IsPlainAccountName(const std::string& accountId) { return fs::isPlainName(accountId); }

// A client that names an account is checked against that account's own
// login pairs by the connect handler, whatever NoAuthCheck says; so in
// hosted mode (NoAuthCheck on) such a client passes here. A client that
// names none is always checked here against the process-wide pairs.
void TLibServer::DSAuthenticationManager1UserAuthenticate(const rpc::ConnectInfo& info, bool& valid) {
  const rpc::ConnectProperties& p = info.properties;
  if (methods::NoAuthCheck() && !p.uniqueId.empty()) {
    valid = true;
    return;
  }
  valid = CheckProgramLogin(p.user, p.password);
}

// Every authenticated session may call every remote method.
void TLibServer::DSAuthenticationManager1UserAuthorize(rpc::Session&, const std::string&, bool& valid) {
  valid = true;
}

void TLibServer::DSServer1Connect(rpc::Session& session) {
  const rpc::ConnectProperties& props = session.properties();
  const std::string& accountId = props.uniqueId;

  // 1-4: the account switch and the login check against the account's own
  // pairs, as one step: no other connect may switch the account between
  // loading its pairs and testing them.
  if (!accountId.empty()) {
    if (!IsPlainAccountName(accountId)) {
      session.close();
      return;
    }
    std::lock_guard lock(localMutex);
    methods::SwitchAccount(accountId + "/");
    ClientDataSetLocal.close();
    SQLConnectionLocal.close();
    SQLConnectionLocal.open();
    loadProgramLoginsLocked();
    if (!CheckProgramLogin(props.user, props.password)) {
      session.close();
      return;
    }
  } else {
    methods::setAccountSubDir("");
  }

  const std::string sessionId = session.sessionName();
  const std::string address = session.clientAddress();
  const std::string label = ProgramLabel(props.user);
  const std::string user = props.user.empty() ? std::string() : props.user.substr(1);

  // 8: address restriction.
  if (IPAddrMode == 1 &&
      std::none_of(AllowedIPAddressLst.begin(), AllowedIPAddressLst.end(),
                   [&](const std::string& allowed) { return sameAddress(allowed, address); })) {
    session.close();
    return;
  }

  // 9: no new clients while a backup or restore runs.
  if (busyFlagExists()) {
    session.close();
    return;
  }

  // 10-12: the SESSIONS row. Values are bound, so any text is stored as
  // typed and the insert cannot fail on a quote.
  EnsureAccountIdColumns();
  std::lock_guard lock(logMutex);
  PrepareSessionInsert(sessionId, address, user, label, accountId);
  if (label != kLabelQzr) SQLQueryLog.execSql();
  SQLConnectionQLog.close();
}

void TLibServer::PrepareSessionInsert(const std::string& sessionId, const std::string& address,
                                      const std::string& user, const std::string& label,
                                      const std::string& accountId) {
  const db::Timestamp now = methods::NowLocal();
  const db::Time startTime{now.time.hour, now.time.minute, 0, 0};
  prepareLogStatement(
      "INSERT INTO SESSIONS (SESSIONID, IPADDR, USERID, PROGRAM, STARTDATE, STARTTIME, ACCOUNTID) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {sessionId, address, user, label, now.date, startTime, accountId});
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

  LogSessionEnd(session.sessionName(), "");
  RunScheduledBackupRestore();
}

}  // namespace ostrel::container
