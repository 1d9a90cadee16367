#pragma once
// The remote-method module: one instance serves one client session. Its
// public methods are the server's remote API; its connections, datasets,
// providers and client datasets are the components those methods run on.
//
// The module is created at the session's first call, after the container's
// connect handler has bound the session to its account, and serves that
// account only: it copies the account's folders and its selected library
// into its own fields at creation and at SetDataSubdirs, and reads the
// account's other values (log file names) at the moment of each call.
// Every connection loads its connection file just before it connects. The
// library connections load the connection file of the library this session
// took at creation or selected itself since: a selection or a login by
// another session of the account does not move them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/db/ClientDataSet.h"
#include "platform/db/DataSetProvider.h"
#include "platform/db/OpenCursorLimit.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/db/SqlQuery.h"
#include "platform/rpc/Arg.h"
#include "platform/rpc/SessionObject.h"
#include "platform/rpc/Streams.h"
#include "server/core/AccountContext.h"
#include "server/methods/ModuleSettings.h"
#include "server/methods/OpenQueryShares.h"

namespace ostrel::methods {

// The result sets the datasets of all sessions hold open at once, queries
// a client ran and has not read through. Each holds a database attachment
// (about 2 MB) until it is fetched or closed; 256 of them hold about
// 0.5 GB, far more than the queries a library's clients leave unfetched at
// once. Past the bound a client's statement does not run and its fetch
// reports why; the server's own statements are not counted. One client
// address holds a share of it (OpenQueryShares.h).
inline constexpr std::size_t kMaxOpenClientQueries = 256;
db::OpenCursorLimit& openClientQueries();

class TServerMethods1 : public rpc::SessionObject {
 public:
  // A module for a session of `account` (never null).
  explicit TServerMethods1(std::shared_ptr<AccountContext> account, ModuleSettings settings = {});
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
  // False for an empty name, one of the program folder's own folders, an
  // existing folder, or on any failure. Any other name that is not an
  // account id (AccountIdFormProblem: letters, digits, '_' and '-') is
  // refused with an error that says why.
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

  // ---- Library management -----------------------------------------------------
  // A library is a database file in the account's database folder and a
  // data folder of the same stem beside the main library's data folder; the
  // main library's DBS table lists the further ones. File names must be
  // bare ".fdb" names; any other name makes a method fail (False, or an
  // empty name). CreateNewLibrary and SetLibraryDB refuse with an error the
  // names whose files would be the server's own (isReservedLibraryName:
  // "custview.fdb" would make the catalogue "custview.ini" its connection
  // file).
  // The first of db1.fdb .. db1001.fdb with no entry in the database
  // folder; empty when all are taken.
  std::string GetUniqueDbName();
  // Makes the database (a consistent copy of "blank.fdb", never replacing
  // an existing file), its DBS row and its data folder filled from the main
  // library's. False when the name is refused (also the names of the
  // program's own databases) or the database or row could not be made; a
  // database whose row could not be made is removed again.
  bool CreateNewLibrary(const std::string& dbName, const std::string& dbFileName);
  // Sets the display name of the library `db0` in DBS; False only when the
  // statement failed (a file without a row changes nothing and gives True).
  bool RenameLibrary(const std::string& db0, const std::string& dbName1);
  // Removes the database, then the data folder and the DBS row, and selects
  // the main library's connection file and data folder for the account.
  // Never the main library or the program's own databases. False while the
  // database is in use elsewhere; a missing data folder is reported as an
  // error after the database is gone.
  bool DeleteLibrary(const std::string& dbFileName);
  // Selects the library for this session and for the account's sessions
  // that start from now on: its data folder, picture folder, view folder
  // and connection files. Sessions of the account that are open already
  // stay on the library they work on; a later login of the account selects
  // the account's main library again.
  bool SetLibraryDB(const std::string& dbFileName);

  // ---- Picture and single-file transfer -------------------------------------
  // A name a client sends stays inside the method's folder; one that would
  // lead out of it gives False, or no stream with `size` 0. Uploads appear
  // whole or not at all; downloads stream from the file, `size` its length.
  bool ExecBorrowerPictureExists(const std::string& fileName);
  bool ExecItemPictureExists(const std::string& fileName);
  // The picture uploads never replace a file: False when it exists.
  bool ExecUploadBorrowerPicture(const std::string& fileName, rpc::ByteSource* aFile);
  bool ExecUploadItemPicture(const std::string& fileName, rpc::ByteSource* aFile);
  bool ExecUploadDataFile(const std::string& fileName, rpc::ByteSource* aFile);
  bool ExecUploadTextFile(const std::string& fileName, rpc::ByteSource* aFile);
  bool ExecUploadViewFile(const std::string& fileName, const std::string& tableName, rpc::ByteSource* aFile);
  rpc::StreamPtr ExecDownloadItemPicture(std::int64_t& size, const std::string& fileName);
  rpc::StreamPtr ExecDownloadBorrowerPicture(std::int64_t& size, const std::string& fileName,
                                             const std::string& barcode);
  rpc::StreamPtr ExecDownloadTextFile(std::int64_t& size, const std::string& fileName);
  rpc::StreamPtr ExecDownloadDataFile(std::int64_t& size, const std::string& fileName);
  rpc::StreamPtr ExecDownloadSkin(std::int64_t& size, const std::string& fileName);

  // ---- Zipped bundles and skins ---------------------------------------------
  // Each bundle is a ZIP archive written beside its place and renamed into
  // it when complete, then sent from the file; no stream and `size` 0 when
  // it cannot be built.
  rpc::StreamPtr ExecDownloadScriptFiles(std::int64_t& size);
  rpc::StreamPtr ExecDownloadDropdownListFiles(std::int64_t& size);
  rpc::StreamPtr ExecDownloadViewFiles(std::int64_t& size);
  rpc::StreamPtr ExecDownloadReportFiles(std::int64_t& size);
  // The skin names, each followed by CR LF.
  std::string GetSkinList();

  // ---- Statistics, field lists and generators ------------------------------
  // Counts of the selected library: items, copies, borrowers, open loans,
  // open loans due before today. Database errors reach the client.
  void GetMainStats(int& totItems, int& totCopies, int& totPatrons, int& totLoanedOut, int& totOverdue);
  // The columns of eleven library tables, each table after its tag line,
  // every line ended by CR LF: of "blank.fdb" and of the selected library.
  void GetTableFieldNames(std::string& blankTblFields, std::string& dbTblFields);
  // Sets a generator of the selected library to `val` (when a number of 0
  // or more) and returns its value; "_GEN" is appended to a `gen` without
  // it. `db` is not used. Empty when the value cannot be read.
  std::string ResetId(const std::string& gen, const std::string& db, const std::string& val);

  // ---- New-item transfer ----------------------------------------------------
  // Moves the LIBRARY_NEW row `id` into the catalogue as a copy of its
  // item (NewItemTransfer.h) and adds what it wrote to the three counters.
  // True when the copy was written; nothing is written otherwise.
  bool ExecMoveNewItem(int& newItemCnt, int& newCopyCnt, int& newBarCodeCnt, int id,
                       const std::string& ibcFldName, int addCopyMode, const std::string& isbnF,
                       const std::string& titleF, const std::string& modelF, const std::string& modelnrF,
                       const std::string& ibcPrefix, int ibcLength, bool ibcIsSuffix);

  // ---- Report, label, view and statistic definitions -----------------------
  // Stores the file `name` + ".rpt" / ".lab" in the data folder and its
  // catalogue entry; False without a stream or for a name that is not a
  // plain file name.
  bool ExecUploadReport(const std::string& repName, const std::string& repDesc, const std::string& repCategory,
                        rpc::ByteSource* aFile);
  bool ExecUploadLabel(const std::string& lblName, const std::string& lblDesc, const std::string& lblCategory,
                       rpc::ByteSource* aFile);
  // Removes the catalogue entry and exactly the file the upload stored.
  bool ExecDeleteReport(const std::string& repName, const std::string& repCategory);
  bool ExecDeleteLabel(const std::string& lblName, const std::string& lblCategory);
  // Stores a named SQL text in "custview.ini" / "stat.ini"; a catalogue
  // that cannot be written is an error of the call.
  bool ExecUploadCustView(const std::string& sql, const std::string& viewName, const std::string& category);
  bool ExecUploadStat(const std::string& sql, const std::string& statName, const std::string& category);

  // ---- Providers reached by clients ----------------------------------------
  data::DataPacket fetchProvider(const std::string& name) override;
  // The exported provider's rows in packets as the cursor reads them, the
  // fetch handler run on each.
  void streamProvider(const std::string& name, const PacketSink& sink) override;
  data::ApplyResult applyUpdates(const std::string& name, const data::Delta& delta,
                               int maxErrors) override;
  // Any provider of the module by name, exported or not; null when unknown.
  db::DataSetProvider* providerByName(const std::string& name);
  // The accounts database, the session log and the web log belong to the
  // host: a hosted account's session is refused them with a clear error.
  bool isAccountSession() const { return !account_->accountId().empty(); }
  void requireHostSession(const char* what) const;
  bool isHostOnlyProvider(const db::DataSetProvider* provider) const;

  // ---- Per-session fields (read by tests and by the other method groups) --
  AccountContext& account() const { return *account_; }
  bool isTavenorHosted() const { return IsTavenorHosted; }
  const std::string& dataDir() const { return DataDir; }
  const std::string& dbDir() const { return DbDir; }
  const std::string& graphicDir() const { return GraphicDir; }
  const std::string& coverImgDir() const { return CoverImgDir; }

  // The row memory of this session's account, a share of the process's
  // (KeptRowShares.h); before the components, whose kept rows it outlives.
 private:
  const std::shared_ptr<db::RowMemoryBudget> keptRows_;

 public:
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
  // SetDataSubdirs for the given folder values of the account.
  void applyDataSubdirs(const Folders& folders);
  // This session's library connections work on the library `folders`
  // select from now on.
  void takeLibrary(const Folders& folders);

  // Library management helpers (LibraryMethods.cpp).
  bool createLibraryDatabase(const Folders& folders, const std::string& fileName);
  // Removes a database createLibraryDatabase has just made; failures are dropped.
  void dropNewLibraryDatabase(const Folders& folders, const std::string& fileName);
  int callLibraryFunction(const char* dropText, const char* declareText, const std::string& function,
                          const std::string& folder, const std::string& fileName);
  bool runOnMainLibrary(const Folders& folders, const std::string& sql, const std::vector<data::Value>& params);

  void SQLConnection1BeforeConnect(db::SqlConnection& connection);
  void BlankSQLConnectionBeforeConnect(db::SqlConnection& connection);
  void SQLConnectionUsersBeforeConnect(db::SqlConnection& connection);
  void SQLConnectionLogBeforeConnect(db::SqlConnection& connection);
  void SQLConnectionWeblogBeforeConnect(db::SqlConnection& connection);
  void DataSetProvider1GetData(data::DataPacket& packet);

  // Result-set method body: hosted close when asked, then close, set the
  // statement and open `dataSet`; every error is dropped.
  void openStatement(db::SqlDataSet& dataSet, const std::string& sql, bool hostedClose);

  // Statistics: the first column of the first row of `sql` on
  // ClientDataSet1 as an Integer (0 without rows); errors are thrown.
  int countRows(const std::string& sql);
  // The user generator named `name` (or differing only in case); empty
  // when there is none.
  std::string userGeneratorName(const std::string& name);

  // Definitions: the bodies shared by reports and labels, views and statistics.
  bool uploadDefinitionFile(const std::string& name, const std::string& description, const std::string& category,
                            rpc::ByteSource* file, const char* catalogueName, const char* extension);
  bool deleteDefinitionFile(const std::string& name, const std::string& category, const char* catalogueName,
                            const char* extension);
  bool storeDefinitionText(const std::string& sql, const std::string& name, const std::string& category,
                           const char* catalogueName);

  const std::shared_ptr<AccountContext> account_;
  const ModuleSettings settings_;
  // The open queries of this session, within its client address's and its
  // account's shares of openClientQueries().
  SessionQueries openQueries_;
  bool IsTavenorHosted = false;
  std::string UserDir;
  std::string DataDir;
  std::string DbDir;
  std::string GraphicDir;
  std::string CoverImgDir;
  std::string LibraryIniFile;  // connection file of this session's library
};

}  // namespace ostrel::methods
