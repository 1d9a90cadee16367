// Session life of the remote-method module: creation and destruction, the
// per-session folders, connection loading and the providers' fetch handler.

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/text/LogText.h"
#include "platform/db/DbError.h"
#include "platform/fs/FileNames.h"
#include "platform/rpc/Session.h"
#include "server/core/BusyFlag.h"
#include "server/core/ConnectionLoading.h"
#include "server/core/LibraryFolders.h"
#include "server/core/ProgramFolder.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/KeptRowShares.h"
#include "server/methods/OpenQueryShares.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "server/core/DiskSpace.h"
#include "server/core/uField.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

// Errors are kept in `ec` and dropped, so a folder that cannot be made is passed over without
// notice. create_directory makes one level only, so the parent must already exist. An empty path
// is skipped.
void createFolder(const std::string& path) {
  std::error_code ec;
  if (!path.empty() && !stdfs::is_directory(path, ec)) stdfs::create_directory(path, ec);
}

// The update query's connection talks UTF8, so text in its statements
// arrives as Unicode whatever its connection file says.
db::ParamList queryConnectionParams() {
  // Two places use these parameters: construction and every connect of SQLConnectionQuery1's hook.
  // Both must get the same set, or a reconnect would lose the UTF8 settings.
  db::ParamList params = designTimeParams();
  params.set("ServerCharSet", "UTF8");
  params.set("UseUnicode", "True");
  params.set("EnableMemos", "True");
  return params;
}

}  // namespace

// A function-local static is built once, on the first call, with initialization that is
// thread-safe under C++11. Every module in the process then shares this one limit.
db::OpenCursorLimit& openClientQueries() {
  static db::OpenCursorLimit limit(kMaxOpenClientQueries);
  return limit;
}

namespace {

// The address of the session whose connection creates the module; "" for
// a module made outside a connection (the server's own work, tools).
std::string creatingClientAddress() {
  const rpc::Session* session = rpc::Session::current();
  return session != nullptr ? session->clientAddress() : std::string();
}

}  // namespace

// The initializer list must keep this order. keptRows_ reads the parameter `account` before it is
// moved into account_. openQueries_ then reads account_ and settings_, so both must already be set
// when it is built.
TServerMethods1::TServerMethods1(std::shared_ptr<AccountContext> account, ModuleSettings settings)
    : keptRows_(keptRowsOfAccount(account->accountId())),
      account_(std::move(account)),
      settings_(settings),
      openQueries_(rpc::Session::current(), creatingClientAddress(), account_->accountId(),
                   settings_.idleQueryReclaim) {
  // Every connection starts from the design-time parameters. The query connection then gets its
  // Unicode overrides.
  for (db::SqlConnection* c : {&SQLConnection1, &SQLConnectionLocal, &SQLQueryConnection1,
                               &BlankSQLConnection, &SQLConnectionUsers, &SQLConnectionLog,
                               &SQLConnectionWeblog}) {
    c->setParams(designTimeParams());
  }
  SQLQueryConnection1.setParams(queryConnectionParams());
  SQLQueryConnection1.setKeepConnection(false);
  BlankSQLConnection.setKeepConnection(false);

  // These three connections share one hook. The hook tells SQLQueryConnection1 apart by its
  // address and gives it the query parameters.
  auto library = [this](db::SqlConnection& c) { SQLConnection1BeforeConnect(c); };
  SQLConnection1.setBeforeConnect(library);
  SQLConnectionLocal.setBeforeConnect(library);
  SQLQueryConnection1.setBeforeConnect(library);
  BlankSQLConnection.setBeforeConnect([this](db::SqlConnection& c) { BlankSQLConnectionBeforeConnect(c); });
  SQLConnectionUsers.setBeforeConnect([this](db::SqlConnection& c) { SQLConnectionUsersBeforeConnect(c); });
  SQLConnectionLog.setBeforeConnect([this](db::SqlConnection& c) { SQLConnectionLogBeforeConnect(c); });
  SQLConnectionWeblog.setBeforeConnect([this](db::SqlConnection& c) { SQLConnectionWeblogBeforeConnect(c); });
  // The session's statements write nothing while its account's quota or
  // the disk's reserve has no room left.
  for (db::SqlConnection* c : {&SQLConnection1, &SQLConnectionLocal, &SQLQueryConnection1, &BlankSQLConnection,
                               &SQLConnectionUsers, &SQLConnectionLog, &SQLConnectionWeblog})
    c->setWriteGate([this] { return writeRefusalFor(account_->folders()); });

  // SQLQuery1 is cast so that it fits the list of SqlDataSet pointers. All nine datasets take
  // their cursor places from this session's openQueries_.
  for (db::SqlDataSet* d : {&SQLDataSet1, &TmpSQLDataSet, &TmpSQLDataSet2, &BlankSQLDataSet, &SQLDataSetLocal,
                            &SQLDataSetUsers, &SQLDataSetLog, &SQLDataSetWeblog, static_cast<db::SqlDataSet*>(&SQLQuery1)})
    d->setCursorLimit(&openQueries_.places());
  // The client datasets count their rows against the share that keptRowsOfAccount returns for this
  // account's id.
  for (db::ClientDataSet* c : {&ClientDataSet1, &TmpClientDataSet, &TmpClientDataSet2, &BlankClientDataSet,
                               &ClientDataSetLocal, &ClientDataSetUsers})
    c->setMemoryBudget(keptRows_.get());
  // The closer closes only the datasets that hold a cursor and returns how many it closed. For
  // example, if two of the nine hold cursors, it closes those two and returns 2.
  openQueries_.setCloser([this](const std::string& reason) {
    std::size_t closed = 0;
    for (db::SqlDataSet* d : {&SQLDataSet1, &TmpSQLDataSet, &TmpSQLDataSet2, &BlankSQLDataSet, &SQLDataSetLocal,
                              &SQLDataSetUsers, &SQLDataSetLog, &SQLDataSetWeblog,
                              static_cast<db::SqlDataSet*>(&SQLQuery1)}) {
      if (!d->holdsCursor()) continue;
      d->closeForRoom(reason);
      ++closed;
    }
    return closed;
  });

  // This provider is still found by providerByName. Because it is not exported, exportedProvider
  // refuses it for fetch, stream and apply.
  DataSetProviderLocal.setExported(false);
  for (db::DataSetProvider* p :
       {&DataSetProvider1, &TmpDataSetProvider, &TmpDataSetProvider2, &BlankDataSetProvider,
        &DataSetProviderLocal, &DataSetProviderUsers, &DataSetProviderLog, &DataSetProviderWeblog}) {
    // All eight providers share one handler, which turns wide memo bytes into text.
    p->setOnGetData([this](data::DataPacket& packet) { DataSetProvider1GetData(packet); });
  }

  // This runs after the parameters and hooks are in place. It sets LibraryIniFile, DataDir and
  // DbDir, which the hooks read on every later connect.
  DSServerModuleCreate();
}

TServerMethods1::~TServerMethods1() {
  // No other session takes this one's places from here on.
  openQueries_.setCloser({});
  try {
    DSServerModuleDestroy();
  } catch (const std::exception&) {
    // The session is ending; a connection that fails to close is dropped
    // with the module.
  }
  // Every cursor gives its place back while the places still exist.
  for (db::SqlDataSet* d : {&SQLDataSet1, &TmpSQLDataSet, &TmpSQLDataSet2, &BlankSQLDataSet, &SQLDataSetLocal,
                            &SQLDataSetUsers, &SQLDataSetLog, &SQLDataSetWeblog,
                            static_cast<db::SqlDataSet*>(&SQLQuery1)}) {
    try {
      // Each close has its own try, so one failure does not keep the remaining datasets from
      // giving their places back. A destructor must not throw.
      d->close();
    } catch (const std::exception&) {
    }
  }
}

void TServerMethods1::DSServerModuleCreate() {
  SetDataSubdirs();
  SQLConnectionUsers.close();
}

void TServerMethods1::DSServerModuleDestroy() {
  SQLConnection1.close();
  SQLConnectionLocal.close();
  BlankSQLConnection.close();
  SQLConnectionUsers.close();
}

void TServerMethods1::SetDataSubdirs() {
  // The folders are read once, so both steps work from the same copy.
  const Folders folders = account_->folders();
  applyDataSubdirs(folders);
  takeLibrary(folders);
}

void TServerMethods1::takeLibrary(const Folders& folders) { LibraryIniFile = folders.DataDbDir + folders.DbIniName; }

void TServerMethods1::applyDataSubdirs(const Folders& folders) {
  UserDir = folders.AccountSubDir;
  // A non-empty AccountSubDir turns NoAuthCheck on. IsTavenorHosted then copies NoAuthCheck. With
  // AccountSubDir "a1/", both become true. With an empty subdir, NoAuthCheck keeps whatever value
  // it already had.
  if (!UserDir.empty()) setNoAuthCheck(true);
  IsTavenorHosted = NoAuthCheck();
  DataDir = folders.DataDbDir;
  // Paths are joined without adding a separator, so DataDbDir must end in "/". For example, "/d/"
  // plus an ImgFolderName of "img" gives "/d/img/".
  GraphicDir = DataDir + folders.ImgFolderName + "/";
  CoverImgDir = DataDir + "cover_img/";
  const std::string viewFolder = DataDir + "view/";
  account_->setViewFolder(viewFolder);
  DbDir = folders.DbFilesDir;
  // Each folder is one level below DataDir. These succeed only when DataDir itself exists.
  for (const std::string& folder : {GraphicDir, CoverImgDir, viewFolder, folders.DataDbDir + "expimp/"})
    createFolder(folder);
}

std::string TServerMethods1::GetDataDirRoot() { return DataDirRootOf(account_->folders().DataDbDir); }

void TServerMethods1::ExecCloseBlankDb() { BlankSQLConnection.close(); }

// BlankSQLConnection is closed on its own through ExecCloseBlankDb.
void TServerMethods1::CloseDbConnections() {
  SQLConnection1.close();
  SQLConnectionLocal.close();
  SQLQueryConnection1.close();
  SQLConnectionUsers.close();
  SQLConnectionLog.close();
}

void TServerMethods1::SQLConnection1BeforeConnect(db::SqlConnection& connection) {
  const BusyWaitPolicy& policy = settings_.busyWait;
  // Counting sleeps: with maxSleeps 3, the fourth sleep brings `sleeps` to 4 and the loop returns.
  // That means at most maxSleeps+1 periods, or 2 s at 500 ms. On a timeout or a stop, the
  // connection file is not loaded, so the connection opens with the parameters it already holds.
  int sleeps = 0;
  while (BusyFlagExists(DbDir)) {
    if (settings_.stop->sleepFor(policy.period)) return;  // the server stops
    if (++sleeps > policy.maxSleeps) return;  // open with the parameters held
  }
  // The read lock keeps the account's connection files from being made or
  // rewritten while the file is read.
  account_->readFolders([&](const Folders& folders) {
    // The database file name comes from the ini file named in LibraryIniFile. The connection's
    // address picks the query or the design-time parameters.
    const std::string library = LibraryFileOfIni(LibraryIniFile);
    loadConnectionFile(connection, library, LibraryIniFile, LibraryDatabase(folders, library), folders,
                       &connection == &SQLQueryConnection1 ? queryConnectionParams() : designTimeParams());
  });
}

void TServerMethods1::BlankSQLConnectionBeforeConnect(db::SqlConnection& connection) {
  account_->readFolders([&](const Folders& folders) {
    // No parameter set is passed here, unlike the library hook.
    loadConnectionFile(connection, kBlankDbName, DataDir + kBlankIniName, LibraryDatabase(folders, kBlankDbName),
                       folders);
  });
}

void TServerMethods1::SQLConnectionUsersBeforeConnect(db::SqlConnection& connection) {
  account_->readFolders([&](const Folders& folders) {
    // The users, log and weblog databases are found through the program's folders (AppDir). They
    // are not found through the account's data folders.
    loadConnectionFile(connection, kUsersDbName, ProgramDbDir(folders.AppDir) + kUsersIniName,
                       ProgramDatabase(folders.AppDir, kUsersDbName));
  });
}

void TServerMethods1::SQLConnectionLogBeforeConnect(db::SqlConnection& connection) {
  account_->readFolders([&](const Folders& folders) {
    // The log's database name comes from LogIniName, with the extension changed to ".fdb".
    const std::string log = fs::changeFileExt(folders.LogIniName, ".fdb");
    loadConnectionFile(connection, log, ProgramDataDbDir(folders.AppDir) + folders.LogIniName,
                       ProgramDatabase(folders.AppDir, log));
  });
}

void TServerMethods1::SQLConnectionWeblogBeforeConnect(db::SqlConnection& connection) {
  account_->readFolders([&](const Folders& folders) {
    loadConnectionFile(connection, kWeblogDbName, ProgramDbDir(folders.AppDir) + kWeblogIniName,
                       ProgramDatabase(folders.AppDir, kWeblogDbName));
  });
}

// Wide memo fields arrive as their raw UTF-8 bytes; the client gets them as
// text. Plain memos and every other field pass unchanged, and an empty
// decoding keeps the value as it was.
void TServerMethods1::DataSetProvider1GetData(data::DataPacket& packet) {
  // The wide memo columns are found once. The row loop then touches only those columns, and a
  // packet with none returns untouched.
  std::vector<std::size_t> wide;
  for (std::size_t i = 0; i < packet.fields.size(); ++i)
    if (packet.fields[i].type == data::FieldType::WideMemo) wide.push_back(i);
  if (wide.empty()) return;
  for (data::Row& row : packet.rows) {
    for (std::size_t i : wide) {
      // FieldAsText needs both the column's description and the row's value, so they are paired
      // here.
      const data::Field field{packet.fields[i], row[i]};
      std::string text = FieldAsText(&field);
      if (!text.empty()) row[i] = std::move(text);
    }
  }
}

// This is a linear search over the eight providers. It returns the first one whose name matches,
// or null if none does.
db::DataSetProvider* TServerMethods1::providerByName(const std::string& name) {
  for (db::DataSetProvider* p :
       {&DataSetProvider1, &TmpDataSetProvider, &TmpDataSetProvider2, &BlankDataSetProvider,
        &DataSetProviderLocal, &DataSetProviderUsers, &DataSetProviderLog, &DataSetProviderWeblog}) {
    if (p->name() == name) return p;
  }
  return nullptr;
}

namespace {
db::DataSetProvider& exportedProvider(TServerMethods1& module, const std::string& name) {
  db::DataSetProvider* provider = module.providerByName(name);
  // An unknown name and an unexported provider give the same error.
  if (provider == nullptr || !provider->exported())
    throw db::DbError("Provider " + text::quotedForLog(name) + " is not exported.");
  // The users, log and weblog providers are host-only. For them, requireHostSession throws when
  // the session belongs to an account.
  if (module.isHostOnlyProvider(provider)) module.requireHostSession("database behind this provider");
  return *provider;
}
}  // namespace

// Fetch, stream and apply all pass the same name and host checks before the provider is touched.
data::DataPacket TServerMethods1::fetchProvider(const std::string& name) {
  return exportedProvider(*this, name).getData();
}

void TServerMethods1::streamProvider(const std::string& name, const PacketSink& sink) {
  exportedProvider(*this, name).getData(sink);
}

data::ApplyResult TServerMethods1::applyUpdates(const std::string& name, const data::Delta& delta,
                                              int maxErrors) {
  return exportedProvider(*this, name).applyUpdates(delta, maxErrors);
}

}  // namespace ostrel::methods
