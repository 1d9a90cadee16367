#pragma once
// The remote-method module: one instance serves one client session. Its
// public methods are the server's remote API; its connections, datasets,
// providers and client datasets are the components those methods run on.
//
// The module is created at the session's first call, after the container's
// connect handler has bound the session to its account, and serves that
// account only: it copies the account's folders into its own fields at
// creation and at SetDataSubdirs, and reads the account's other values
// (selected library, log file names) at the moment of each call. Every connection loads its connection file
// just before it connects, so a connection that closes and opens again
// follows the folders and the library in force at that time.

#include <chrono>
#include <memory>
#include <string>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSetProvider.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/SqlQuery.h"
#include "platform/rpc/SessionObject.h"
#include "server/methods/AccountContext.h"

namespace ostrel::methods {

// How long the library connection waits for a running backup or restore:
// it sleeps `period` and tests the busy flag again, at most `maxSleeps`
// times, and then opens with the parameters it already holds.
struct BusyWaitPolicy {
  std::chrono::milliseconds period{1000};
  int maxSleeps = 300;
};
BusyWaitPolicy busyWaitPolicy();
void setBusyWaitPolicy(BusyWaitPolicy policy);

// How long ScheduleBackupRestore waits for the result log: it tests for the
// log and sleeps `period`, at most `maxPasses` times.
struct ResultLogWaitPolicy {
  std::chrono::milliseconds period{1000};
  int maxPasses = 100;
};
ResultLogWaitPolicy resultLogWaitPolicy();
void setResultLogWaitPolicy(ResultLogWaitPolicy policy);

class TServerMethods1 : public rpc::SessionObject {
 public:
  // A module for a session of `account` (never null).
  explicit TServerMethods1(std::shared_ptr<AccountContext> account);
  ~TServerMethods1() override;
  TServerMethods1(const TServerMethods1&) = delete;
  TServerMethods1& operator=(const TServerMethods1&) = delete;

  // ---- Session life, folders and connections ------------------------------
  void SetDataSubdirs();
  std::string GetDataDirRoot();
  void ExecCloseBlankDb();

  // ---- SQL execution --------------------------------------------------------
  // Result-set methods: the client fetches the rows through the provider of
  // the dataset; errors are dropped here and surface at that fetch.
  void ExecSQL(const std::string& sql);
  void ExecSQLTmp(const std::string& sql);
  void ExecSQLTmp2(const std::string& sql);
  void ExecSQLBlank(const std::string& sql);
  void ExecSQLLocal(const std::string& sql);
  void ExecSQLUsers(const std::string& sql);
  void ExecGetUsers(const std::string& q);
  void ExecServlog(const std::string& q);
  void ExecWeblog(const std::string& q);
  // Execute-only methods: nothing tells the caller whether they worked.
  void ExecSQLDirect(const std::string& sql);
  void ExecSQLBlankDirect(const std::string& sql);
  void ExecuteDirect(const std::string& q, bool isBlank);
  void ExecDeleteOrUpdateQuery(const std::string& sql);
  // Table-list mode of SQLDataSet1.
  void SetSchemaToTables();
  void ResetSchemaToNormal();
  std::string EchoString(const std::string& Value);

  // ---- Program logins and hosted accounts ---------------------------------
  // Reads the program login pairs of the selected library's OPTIONS row
  // into the pairs of the session's account; errors reach the client.
  void UserLoginChanged();
  // Creates the folder of hosted account `uName` from the account template;
  // False for a name that is not a plain folder name or on any failure.
  bool ExecCreateUser(const std::string& uName);

  // ---- Backup and restore requests ------------------------------------------
  // Records a request of the session's account for the container's runner:
  // `what` 0 backs up database file `dbFileName`, 1 restores it from
  // `bakFile` (empty: the newest backup), 2 restores the data folder of the
  // selected library from `bakFile`. For 0 and 1 waits for the result log
  // and returns whether it appeared; True at once for 2 and above. False
  // at once, with nothing recorded, for a database name that is not a bare
  // ".fdb" name or a backup name that is not a bare backup file name.
  bool ScheduleBackupRestore(int what, const std::string& dbFileName, const std::string& bakFile);
  // The data-folder backups ("db*.zip") or database backups ("db*.fdb") of
  // the backup folder, each name followed by CR LF.
  std::string ExecGetBackupFiles(bool isData);

  // ---- Providers reached by clients ----------------------------------------
  db::DataPacket fetchProvider(const std::string& name) override;
  // The exported provider's rows in packets as the cursor reads them, the
  // fetch handler run on each.
  void streamProvider(const std::string& name, const PacketSink& sink) override;
  db::ApplyResult applyUpdates(const std::string& name, const db::Delta& delta,
                               int maxErrors) override;
  // Any provider of the module by name, exported or not; null when unknown.
  db::DataSetProvider* providerByName(const std::string& name);

  // ---- Per-session fields (read by tests and by the other method groups) --
  AccountContext& account() const { return *account_; }
  bool isTavenorHosted() const { return IsTavenorHosted; }
  const std::string& dataDir() const { return DataDir; }
  const std::string& dbDir() const { return DbDir; }
  const std::string& graphicDir() const { return GraphicDir; }
  const std::string& coverImgDir() const { return CoverImgDir; }

  // ---- Components -----------------------------------------------------------
  db::SqlConnection SQLConnection1{"db.fdb"};
  db::SqlConnection SQLConnectionLocal{"db.fdb"};
  db::SqlConnection SQLQueryConnection1{"db.fdb"};
  db::SqlConnection BlankSQLConnection{"blank.fdb"};
  db::SqlConnection SQLConnectionUsers{"users.fdb"};
  db::SqlConnection SQLConnectionLog{"servlog.fdb"};
  db::SqlConnection SQLConnectionWeblog{"weblog.fdb"};

  db::SqlDataSet SQLDataSet1{&SQLConnection1};
  db::SqlDataSet TmpSQLDataSet{&SQLConnection1};
  db::SqlDataSet TmpSQLDataSet2{&SQLConnection1};
  db::SqlDataSet BlankSQLDataSet{&BlankSQLConnection};
  db::SqlDataSet SQLDataSetLocal{&SQLConnectionLocal};
  db::SqlDataSet SQLDataSetUsers{&SQLConnectionUsers};
  db::SqlDataSet SQLDataSetLog{&SQLConnectionLog};
  db::SqlDataSet SQLDataSetWeblog{&SQLConnectionWeblog};
  db::SqlQuery SQLQuery1{&SQLQueryConnection1};

  db::DataSetProvider DataSetProvider1{&SQLDataSet1, "DataSetProvider1"};
  db::DataSetProvider TmpDataSetProvider{&TmpSQLDataSet, "TmpDataSetProvider"};
  db::DataSetProvider TmpDataSetProvider2{&TmpSQLDataSet2, "TmpDataSetProvider2"};
  db::DataSetProvider BlankDataSetProvider{&BlankSQLDataSet, "BlankDataSetProvider"};
  db::DataSetProvider DataSetProviderLocal{&SQLDataSetLocal, "DataSetProviderLocal"};
  db::DataSetProvider DataSetProviderUsers{&SQLDataSetUsers, "DataSetProviderUsers"};
  db::DataSetProvider DataSetProviderLog{&SQLDataSetLog, "DataSetProviderLog"};
  db::DataSetProvider DataSetProviderWeblog{&SQLDataSetWeblog, "DataSetProviderWeblog"};

  db::ClientDataSet ClientDataSet1{&DataSetProvider1};
  db::ClientDataSet TmpClientDataSet{&TmpDataSetProvider};
  db::ClientDataSet TmpClientDataSet2{&TmpDataSetProvider2};
  db::ClientDataSet BlankClientDataSet{&BlankDataSetProvider};
  db::ClientDataSet ClientDataSetLocal{&DataSetProviderLocal};
  db::ClientDataSet ClientDataSetUsers{&DataSetProviderUsers};

 private:
  void DSServerModuleCreate();
  void DSServerModuleDestroy();
  // Closes the connections whose next use must load fresh connection files.
  void CloseDbConnections();

  void SQLConnection1BeforeConnect(db::SqlConnection& connection);
  void BlankSQLConnectionBeforeConnect(db::SqlConnection& connection);
  void SQLConnectionUsersBeforeConnect(db::SqlConnection& connection);
  void SQLConnectionLogBeforeConnect(db::SqlConnection& connection);
  void SQLConnectionWeblogBeforeConnect(db::SqlConnection& connection);
  void DataSetProvider1GetData(db::DataPacket& packet);

  // Result-set method body: hosted close when asked, then close, set the
  // statement and open `dataSet`; every error is dropped.
  void openStatement(db::SqlDataSet& dataSet, const std::string& sql, bool hostedClose);

  const std::shared_ptr<AccountContext> account_;
  bool IsTavenorHosted = false;
  std::string UserDir;
  std::string DataDir;
  std::string DbDir;
  std::string GraphicDir;
  std::string CoverImgDir;
};

}  // namespace ostrel::methods
