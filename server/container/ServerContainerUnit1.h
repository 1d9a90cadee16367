#pragma once
// The server container: the one object per server process that holds the
// remote-method server and its TCP transport, the login and connection
// handlers, the container's own connections to the selected library and to
// the session log, and the housekeeping timer.
//
// Creating it starts the server (ServiceCreate): it reads the options,
// prepares the session log, loads the program login pairs, runs pending
// backups and restores and starts listening. A start-up step that fails
// ends the start-up there: the error is kept (startupError()) and written to
// stderr, the server does not listen and housekeeping stays off.
//
// Threads: the handlers run on connection threads, the housekeeping tick on
// the timer's own thread, the service operations on the host's thread. The
// session log operations share one lock, the library connection and its
// datasets another, so their uses never overlap.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSetProvider.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/SqlQuery.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/Session.h"
#include "platform/rpc/SessionManager.h"
#include "server/container/FolderProcesses.h"
#include "server/container/HousekeepingTimer.h"
#include "server/container/OutageReport.h"
#include "server/container/SessionAccounts.h"
#include "server/container/SessionLogWriter.h"
#include "server/core/AccountContext.h"
#include "server/methods/ModuleSettings.h"

namespace ostrel::container {

// The transport's port when the options name none.
inline constexpr std::uint16_t kDefaultPort = 930;
// Service identity.
inline constexpr const char* kServiceName = "LibServer";
inline constexpr const char* kServiceDisplayName = "Vantry Library Server";
// The LOG note of a session that was still open when the server ended.
inline constexpr const char* kServerEndedNote = "server ended";
// A refused login that names an account is answered no sooner than this
// after its check began, whether the account exists or not, and whether
// its engine runs; longer than reading an account's login pairs through a
// running engine takes (a few hundred milliseconds on a busy machine).
inline constexpr std::chrono::milliseconds kAccountRefusalTime{1000};

struct ContainerSettings {
  // Period of the housekeeping timer.
  std::chrono::milliseconds housekeepingPeriod{30000};
  // Address the transport listens on.
  std::string bindAddress = "0.0.0.0";
  // One unit of the SessionTimeout option (a minute; tests shorten it).
  std::chrono::milliseconds sessionTimeoutUnit{60000};
  // How failed logins from one address are slowed.
  rpc::LoginThrottleSettings loginThrottle;
  // What the sessions' remote-method modules wait for, and how long.
  methods::ModuleSettings module;
  // How soon a refused account login is answered, at the earliest.
  std::chrono::milliseconds accountRefusalTime = kAccountRefusalTime;
  // One unit of the EngineIdleMinutes option (a minute; tests shorten it).
  std::chrono::milliseconds engineIdleUnit{60000};
  // The sessions one client address may hold; 0: the transport's share.
  std::size_t sessionsPerAddress = 0;
};

// The program code in front of a user name, and its label in SESSIONS.
std::string ProgramLabel(const std::string& user);
// The user name without its program code: the code is the name's first
// character (a whole UTF-8 sequence, so "éadmin" gives "admin").
std::string UserWithoutProgramCode(const std::string& user);

// The login check: the program code (first character of `user`) and the
// rest as the name, against `logins`. A pair whose name and password are
// both empty never matches.
bool CheckProgramLogin(const methods::ProgramLogins& logins, const std::string& user,
                       const std::string& password);
// The same against the main library's pairs.
bool CheckProgramLogin(const std::string& user, const std::string& password);

class TLibServer {
 public:
  // Runs ServiceCreate. The process-wide folders must be set up before
  // (InitDataFolders).
  explicit TLibServer(ContainerSettings settings = {});
  // Stops housekeeping and the server, then runs ServiceDestroy.
  ~TLibServer();
  TLibServer(const TLibServer&) = delete;
  TLibServer& operator=(const TLibServer&) = delete;

  // The error text of a start-up that did not complete; empty after a
  // complete start-up.
  const std::string& startupError() const { return startupError_; }

  // The settings of the modules of sessions that log in from now on.
  methods::ModuleSettings moduleSettings() const;
  void setModuleSettings(const methods::ModuleSettings& settings);

  // ---- Service operations (the service host calls them) --------------------
  // Service start: starts listening; nothing changes while listening.
  // Throws rpc::RpcError when the port cannot be opened.
  void ServiceStart();
  // Stop and pause: stop listening (open sessions go on).
  void stopService();
  void pauseService();
  // Continue: listen again on the same port.
  void continueService();

  std::uint16_t port() const { return DSServer1.port(); }
  bool isListening() const { return DSServer1.isListening(); }
  rpc::SessionManager& sessions() { return DSServer1.sessions(); }

  // ---- Start-up values ------------------------------------------------------
  int ipAddrMode() const { return IPAddrMode; }
  bool isTavenorHosted() const { return IsTavenorHosted; }
  bool isAccountid() const;
  std::vector<std::string> allowedIPAddresses() const {
    std::lock_guard lock(addressMutex_);
    return AllowedIPAddressLst;
  }

  // ---- Program logins ---------------------------------------------------------
  // Reads the main library's OPTIONS row into the main account's login
  // pairs (nothing changes when the table has no row).
  void LoadProgramLogins();

  // The account context a session was bound to at its connect; null for a
  // session that is not (or no longer) connected.
  std::shared_ptr<methods::AccountContext> accountOf(const rpc::Session& session) const {
    return sessionAccounts_.find(session.sessionName());
  }

  // ---- Session log and housekeeping -------------------------------------------
  // Adds the ACCOUNTID columns to SESSIONS and LOG when LOG lacks one; once
  // per process after the first success.
  void EnsureAccountIdColumns();
  // Moves the SESSIONS row of `sessionId` into LOG with `note`. While the
  // log cannot be written at all, the move waits (with the end time of
  // now) for LogUnloggedSessionEnds.
  void LogSessionEnd(const std::string& sessionId, const std::string& note);
  // Writes the session ends that waited for the log, in the order they
  // happened; those that fail again wait for the next call. Every
  // housekeeping tick calls it.
  void LogUnloggedSessionEnds();
  // Moves every SESSIONS row that has a session id and belongs to no
  // running server process of the program folder into LOG with the note
  // kServerEndedNote (their server ended without logging them).
  void ClearSessions();
  // Closes one session of this process marked CANCEL='Y', noting
  // "cancelled"; another process's marked sessions are left to it. When
  // the log cannot be read this does nothing (the outage is reported on
  // stderr).
  void CloseCancelledSession();
  // The housekeeping tick. Does nothing while the busy mark is held; a
  // failed step is logged on stderr and the timer runs on. An unreachable
  // session log stops none of the other steps.
  void Timer1Timer();
  // Terminates `session` when it has been idle for longer than
  // SessionTimeout minutes (no limit for 0 or less).
  void SessionTimeoutVisitor(rpc::Session& session);

  // ---- Backups and restores ------------------------------------------------------
  // Carries out the requests of the request file (BackupRequests.h), each
  // on the context of the account that made it: backups, database restores
  // and data-folder restores, in file order, each section's steps in that
  // order. Hosted mode leaves the main library's requests waiting; hosted
  // accounts' requests run in either mode. A request that fails is
  // reported on stderr, keeps its flag for the next run, and does not stop
  // the other requests. Holds the busy mark while it works; a run that
  // finds another at work, in this process or in another one serving the
  // program folder, returns at once.
  void RunScheduledBackupRestore();
  // Puts restored databases that waited for their live files in place, for
  // each account (the main library and those named in the request file)
  // that has no open session.
  void SwapInRestoredDatabases();
  // Removes the busy flags of the main library and of every account
  // folder, left behind by a process that ended during a backup or
  // restore. This and RecoverInterruptedWork leave everything as it is
  // while the runner of another process serving the program folder is at
  // work: what they would remove is then that runner's.
  void RemoveLeftBusyFlags();
  // Ends the backup mode and removes the half-written backups and restores
  // that a process ended during a backup or restore left in the main
  // library's and every account's folders (InterruptedWork.h).
  void RecoverInterruptedWork();

  // ---- Components ---------------------------------------------------------------
  // The container's own connections work on the main library.
  HousekeepingTimer Timer1;

  db::SqlConnection SQLConnectionLocal{"db.fdb"};
  db::SqlDataSet SQLDataSetLocal{&SQLConnectionLocal};
  db::DataSetProvider DataSetProviderLocal{&SQLDataSetLocal, "DataSetProviderLocal"};
  db::ClientDataSet ClientDataSetLocal{&DataSetProviderLocal};
  db::SqlQuery SQLQuery1{&SQLConnectionLocal};

  db::SqlConnection SQLConnectionQLog{"servlog.fdb"};
  db::SqlQuery SQLQueryLog{&SQLConnectionQLog};

  // Guards SQLConnectionLocal and the datasets on it. Recursive: the
  // steps nest.
  std::recursive_mutex localMutex;
  // Guards SQLConnectionQLog and SQLQueryLog.
  mutable std::recursive_mutex logMutex;

  // Everything the connection threads use is declared before DSServer1,
  // which is declared last and so freed first: its sessions end (and their
  // disconnect handlers run) while all of it is still there.
 private:
  ContainerSettings settings_;
  // This process among the folder's server processes: the token begins
  // the name of each of its sessions, and the entry (made by the start-up)
  // tells the other processes that it runs.
  const std::string processToken_ = FolderProcesses::newToken();
  std::unique_ptr<FolderProcesses> folderProcesses_;
  mutable std::mutex moduleSettingsMutex_;  // guards settings_.module
  std::string startupError_;
  // A tick takes it exclusively to start, a disconnect handler holds it
  // shared: no tick starts while a disconnect moves its session's row or
  // runs the backup runner.
  std::shared_mutex housekeepingGate_;
  std::atomic<bool> shuttingDown_{false};

  mutable std::mutex addressMutex_;  // guards AllowedIPAddressLst
  std::vector<std::string> AllowedIPAddressLst;
  int IPAddrMode = 0;
  bool IsTavenorHosted = false;
  bool IsAccountid = false;  // guarded by logMutex
  // How LogSessionEnd reads a row's account id from SESSIONS (the column,
  // or NULL where SESSIONS lacks it); set at start-up, before listening.
  std::string sessionsAccountId_ = "ACCOUNTID";
  SessionAccounts sessionAccounts_;
  // Held by a backup run or a swap; they never overlap. Across the
  // processes sharing the program folder the runner's lock file
  // (methods::RunnerLockPath) does the same.
  std::mutex runnerMutex_;
  // The session rows of connects and disconnects, with shared commits.
  db::SqlConnection SQLConnectionLogWriter{"servlog.fdb"};
  std::unique_ptr<SessionLogWriter> logWriter_;
  // The session log becoming unreachable and coming back, on stderr.
  OutageReport logOutage_{"the session log"};
  // Whether a session-log write that failed with `error` failed for want
  // of disk space.
  static bool sessionLogDiskFull(const std::string& error);
  // The session log's disk full, and sessions served without a row.
  OutageReport logDiskFull_{"the session log (its disk is full; sessions are served without their log rows)"};
  // Sessions served without a SESSIONS row (the log's disk was full):
  // their end has nothing to move.
  std::mutex unrecordedMutex_;
  std::set<std::string> unrecordedSessions_;
  // A session that ended while the log could not be written: its move
  // into LOG, built when it ended. Only sessions that had a SESSIONS row
  // end up here, and no login is accepted while the log is down, so there
  // are at most as many as sessions were open when the log went.
  struct UnloggedEnd {
    std::string sessionId;
    SessionLogWriter::Unit move;
  };
  std::mutex unloggedEndsMutex_;  // guards unloggedEnds_
  std::vector<UnloggedEnd> unloggedEnds_;

  // Ends the hosted accounts' database engines once DSServer1 (declared
  // after it, so freed before it) has ended every session.
  struct AccountEnginesAtEnd {
    ~AccountEnginesAtEnd();
  } accountEnginesAtEnd_;

 public:
  rpc::Server DSServer1;

 private:
  void ServiceCreate();
  void ServiceDestroy();

  void DSAuthenticationManager1UserAuthenticate(const rpc::ConnectInfo& info, bool& valid);
  void DSAuthenticationManager1UserAuthorize(rpc::Session& session, const std::string& request,
                                             bool& valid);
  void DSServer1Connect(rpc::Session& session);
  void DSServer1Disconnect(rpc::Session& session);
  // Moving the SESSIONS rows that `where` selects into LOG (see SessionLog.cpp).
  SessionLogWriter::Unit moveSessionsToLog(const std::string& where, const std::vector<data::Value>& params,
                                           const std::string& note) const;
  // Writes one session's end; false when the log could not be written.
  bool writeSessionEnd(const UnloggedEnd& end);
  // The SESSIONS row of a new session, with today's date and the time.
  db::SqlConnection::BoundStatement PrepareSessionInsert(const std::string& sessionId, const std::string& address,
                                                         const std::string& user, const std::string& label,
                                                         const std::string& accountId);

  void SQLConnectionLocalBeforeConnect(db::SqlConnection& connection);
  void SQLConnectionLogBeforeConnect(db::SqlConnection& connection);

  void readOptions();
  // Whether the address restriction lets `address` in.
  bool addressAllowed(const std::string& address) const;
  void loadProgramLoginsLocked();
  // Closes the log query, sets `sql` with `params`, connects the log.
  void prepareLogStatement(const std::string& sql, std::vector<data::Value> params = {});
  // The pairs a login naming `accountId` is checked against; nullopt when
  // the id names no account. Throws when the account's library cannot be
  // read (the reason goes to stderr).
  std::optional<methods::ProgramLogins> accountLogins(const std::string& accountId);
  // The account context of the session's connect; throws when there is
  // none (the session never passed its connect).
  std::shared_ptr<methods::AccountContext> boundAccount(const rpc::Session& session) const;
  // Whether a session bound to `account` is open.
  bool hasSessionOf(const std::shared_ptr<methods::AccountContext>& account);
  // Closes the container's own connection to the main library, so that its
  // databases can be replaced.
  void releaseLibraryConnection();
};

}  // namespace ostrel::container
