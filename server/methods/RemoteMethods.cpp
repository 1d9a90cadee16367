#include "server/methods/RemoteMethods.h"

#include "server/methods/ServerMethodsUnit1.h"

namespace ostrel::methods {

namespace {

using rpc::Arg;
using rpc::CallArgs;
using rpc::Kind;
using M = TServerMethods1;

// A method taking one text and returning nothing.
template <void (M::*method)(const std::string&)>
void addTextProc(rpc::MethodRegistry& registry, const char* name) {
  registry.addFor<M>(name, {Kind::Text}, Kind::None, [](M& m, CallArgs& a) {
    (m.*method)(a.text(0));
    return Arg();
  });
}

// A method without arguments and result.
template <void (M::*method)()>
void addProc(rpc::MethodRegistry& registry, const char* name) {
  registry.addFor<M>(name, {}, Kind::None, [](M& m, CallArgs&) {
    (m.*method)();
    return Arg();
  });
}

void registerSessionMethods(rpc::MethodRegistry& registry) {
  addProc<&M::SetDataSubdirs>(registry, "SetDataSubdirs");
  addProc<&M::ExecCloseBlankDb>(registry, "ExecCloseBlankDb");
  registry.addFor<M>("GetDataDirRoot", {}, Kind::Text,
                     [](M& m, CallArgs&) { return Arg::text(m.GetDataDirRoot()); });
}

void registerSqlMethods(rpc::MethodRegistry& registry) {
  addTextProc<&M::ExecSQL>(registry, "ExecSQL");
  addTextProc<&M::ExecSQLTmp>(registry, "ExecSQLTmp");
  addTextProc<&M::ExecSQLTmp2>(registry, "ExecSQLTmp2");
  addTextProc<&M::ExecSQLBlank>(registry, "ExecSQLBlank");
  addTextProc<&M::ExecSQLLocal>(registry, "ExecSQLLocal");
  addTextProc<&M::ExecSQLUsers>(registry, "ExecSQLUsers");
  addTextProc<&M::ExecGetUsers>(registry, "ExecGetUsers");
  addTextProc<&M::ExecServlog>(registry, "ExecServlog");
  addTextProc<&M::ExecWeblog>(registry, "ExecWeblog");
  addTextProc<&M::ExecSQLDirect>(registry, "ExecSQLDirect");
  addTextProc<&M::ExecSQLBlankDirect>(registry, "ExecSQLBlankDirect");
  addTextProc<&M::ExecDeleteOrUpdateQuery>(registry, "ExecDeleteOrUpdateQuery");
  registry.addFor<M>("ExecuteDirect", {Kind::Text, Kind::Boolean}, Kind::None, [](M& m, CallArgs& a) {
    m.ExecuteDirect(a.text(0), a.boolean(1));
    return Arg();
  });
  addProc<&M::SetSchemaToTables>(registry, "SetSchemaToTables");
  addProc<&M::ResetSchemaToNormal>(registry, "ResetSchemaToNormal");
  registry.addFor<M>("EchoString", {Kind::Text}, Kind::Text,
                     [](M& m, CallArgs& a) { return Arg::text(m.EchoString(a.text(0))); });
}

void registerLoginMethods(rpc::MethodRegistry& registry) {
  addProc<&M::UserLoginChanged>(registry, "UserLoginChanged");
  registry.addFor<M>("ExecCreateUser", {Kind::Text}, Kind::Boolean,
                     [](M& m, CallArgs& a) { return Arg::boolean(m.ExecCreateUser(a.text(0))); });
}

void registerBackupMethods(rpc::MethodRegistry& registry) {
  registry.addFor<M>("ScheduleBackupRestore", {Kind::Integer, Kind::Text, Kind::Text}, Kind::Boolean,
                     [](M& m, CallArgs& a) {
                       return Arg::boolean(m.ScheduleBackupRestore(a.integer(0), a.text(1), a.text(2)));
                     });
  registry.addFor<M>("ExecGetBackupFiles", {Kind::Boolean}, Kind::Text,
                     [](M& m, CallArgs& a) { return Arg::text(m.ExecGetBackupFiles(a.boolean(0))); });
}

void registerLibraryMethods(rpc::MethodRegistry& registry) {
  registry.addFor<M>("GetUniqueDbName", {}, Kind::Text,
                     [](M& m, CallArgs&) { return Arg::text(m.GetUniqueDbName()); });
  registry.addFor<M>("CreateNewLibrary", {Kind::Text, Kind::Text}, Kind::Boolean, [](M& m, CallArgs& a) {
    return Arg::boolean(m.CreateNewLibrary(a.text(0), a.text(1)));
  });
  registry.addFor<M>("RenameLibrary", {Kind::Text, Kind::Text}, Kind::Boolean,
                     [](M& m, CallArgs& a) { return Arg::boolean(m.RenameLibrary(a.text(0), a.text(1))); });
  registry.addFor<M>("DeleteLibrary", {Kind::Text}, Kind::Boolean,
                     [](M& m, CallArgs& a) { return Arg::boolean(m.DeleteLibrary(a.text(0))); });
  registry.addFor<M>("SetLibraryDB", {Kind::Text}, Kind::Boolean,
                     [](M& m, CallArgs& a) { return Arg::boolean(m.SetLibraryDB(a.text(0))); });
}

// A method `ExecDownload...(size out, text...)` returning a stream.
template <class Call>
void addDownload(rpc::MethodRegistry& registry, const char* name, std::vector<rpc::Param> texts, Call call) {
  std::vector<rpc::Param> params{rpc::out(Kind::Int64)};
  params.insert(params.end(), texts.begin(), texts.end());
  registry.addFor<M>(name, std::move(params), Kind::Stream, [call](M& m, CallArgs& a) {
    std::int64_t size = 0;
    rpc::StreamPtr stream = call(m, a, size);
    a.set(0, Arg::int64(size));
    return Arg::stream(std::move(stream));
  });
}

void registerFileMethods(rpc::MethodRegistry& registry) {
  registry.addFor<M>("ExecBorrowerPictureExists", {Kind::Text}, Kind::Boolean,
                     [](M& m, CallArgs& a) { return Arg::boolean(m.ExecBorrowerPictureExists(a.text(0))); });
  registry.addFor<M>("ExecItemPictureExists", {Kind::Text}, Kind::Boolean,
                     [](M& m, CallArgs& a) { return Arg::boolean(m.ExecItemPictureExists(a.text(0))); });
  registry.addFor<M>("ExecUploadBorrowerPicture", {Kind::Text, Kind::Stream}, Kind::Boolean, [](M& m, CallArgs& a) {
    return Arg::boolean(m.ExecUploadBorrowerPicture(a.text(0), a.stream(1)));
  });
  registry.addFor<M>("ExecUploadItemPicture", {Kind::Text, Kind::Stream}, Kind::Boolean, [](M& m, CallArgs& a) {
    return Arg::boolean(m.ExecUploadItemPicture(a.text(0), a.stream(1)));
  });
  registry.addFor<M>("ExecUploadDataFile", {Kind::Text, Kind::Stream}, Kind::Boolean, [](M& m, CallArgs& a) {
    return Arg::boolean(m.ExecUploadDataFile(a.text(0), a.stream(1)));
  });
  registry.addFor<M>("ExecUploadTextFile", {Kind::Text, Kind::Stream}, Kind::Boolean, [](M& m, CallArgs& a) {
    return Arg::boolean(m.ExecUploadTextFile(a.text(0), a.stream(1)));
  });
  registry.addFor<M>("ExecUploadViewFile", {Kind::Text, Kind::Text, Kind::Stream}, Kind::Boolean,
                     [](M& m, CallArgs& a) {
                       return Arg::boolean(m.ExecUploadViewFile(a.text(0), a.text(1), a.stream(2)));
                     });
  addDownload(registry, "ExecDownloadItemPicture", {Kind::Text},
              [](M& m, CallArgs& a, std::int64_t& size) { return m.ExecDownloadItemPicture(size, a.text(1)); });
  addDownload(registry, "ExecDownloadBorrowerPicture", {Kind::Text, Kind::Text},
              [](M& m, CallArgs& a, std::int64_t& size) {
                return m.ExecDownloadBorrowerPicture(size, a.text(1), a.text(2));
              });
  addDownload(registry, "ExecDownloadTextFile", {Kind::Text},
              [](M& m, CallArgs& a, std::int64_t& size) { return m.ExecDownloadTextFile(size, a.text(1)); });
  addDownload(registry, "ExecDownloadDataFile", {Kind::Text},
              [](M& m, CallArgs& a, std::int64_t& size) { return m.ExecDownloadDataFile(size, a.text(1)); });
  addDownload(registry, "ExecDownloadSkin", {Kind::Text},
              [](M& m, CallArgs& a, std::int64_t& size) { return m.ExecDownloadSkin(size, a.text(1)); });
}

void registerBundleMethods(rpc::MethodRegistry& registry) {
  addDownload(registry, "ExecDownloadScriptFiles", {},
              [](M& m, CallArgs&, std::int64_t& size) { return m.ExecDownloadScriptFiles(size); });
  addDownload(registry, "ExecDownloadDropdownListFiles", {},
              [](M& m, CallArgs&, std::int64_t& size) { return m.ExecDownloadDropdownListFiles(size); });
  addDownload(registry, "ExecDownloadViewFiles", {},
              [](M& m, CallArgs&, std::int64_t& size) { return m.ExecDownloadViewFiles(size); });
  addDownload(registry, "ExecDownloadReportFiles", {},
              [](M& m, CallArgs&, std::int64_t& size) { return m.ExecDownloadReportFiles(size); });
  registry.addFor<M>("GetSkinList", {}, Kind::Text, [](M& m, CallArgs&) { return Arg::text(m.GetSkinList()); });
}

void registerStatsMethods(rpc::MethodRegistry& registry) {
  const rpc::Param count = rpc::out(Kind::Integer);
  registry.addFor<M>("GetMainStats", {count, count, count, count, count}, Kind::None, [](M& m, CallArgs& a) {
    int items = 0, copies = 0, patrons = 0, loanedOut = 0, overdue = 0;
    m.GetMainStats(items, copies, patrons, loanedOut, overdue);
    int index = 0;
    for (const int value : {items, copies, patrons, loanedOut, overdue}) a.set(index++, Arg::integer(value));
    return Arg();
  });
  registry.addFor<M>("GetTableFieldNames", {rpc::out(Kind::Text), rpc::out(Kind::Text)}, Kind::None,
                     [](M& m, CallArgs& a) {
                       std::string blank, library;
                       m.GetTableFieldNames(blank, library);
                       a.set(0, Arg::text(std::move(blank)));
                       a.set(1, Arg::text(std::move(library)));
                       return Arg();
                     });
  registry.addFor<M>("ResetId", {Kind::Text, Kind::Text, Kind::Text}, Kind::Text, [](M& m, CallArgs& a) {
    return Arg::text(m.ResetId(a.text(0), a.text(1), a.text(2)));
  });
}

void registerNewItemMethods(rpc::MethodRegistry& registry) {
  const rpc::Param counter = rpc::inOut(Kind::Integer);
  registry.addFor<M>("ExecMoveNewItem",
                     {counter, counter, counter, Kind::Integer, Kind::Text, Kind::Integer, Kind::Text, Kind::Text,
                      Kind::Text, Kind::Text, Kind::Text, Kind::Integer, Kind::Boolean},
                     Kind::Boolean, [](M& m, CallArgs& a) {
                       int items = a.integer(0), copies = a.integer(1), barcodes = a.integer(2);
                       const bool written =
                           m.ExecMoveNewItem(items, copies, barcodes, a.integer(3), a.text(4), a.integer(5),
                                             a.text(6), a.text(7), a.text(8), a.text(9), a.text(10),
                                             a.integer(11), a.boolean(12));
                       a.set(0, Arg::integer(items));
                       a.set(1, Arg::integer(copies));
                       a.set(2, Arg::integer(barcodes));
                       return Arg::boolean(written);
                     });
}

// A method taking three texts and returning a Boolean.
template <bool (M::*method)(const std::string&, const std::string&, const std::string&)>
void addTextsToBool(rpc::MethodRegistry& registry, const char* name) {
  registry.addFor<M>(name, {Kind::Text, Kind::Text, Kind::Text}, Kind::Boolean, [](M& m, CallArgs& a) {
    return Arg::boolean((m.*method)(a.text(0), a.text(1), a.text(2)));
  });
}

void registerDefinitionMethods(rpc::MethodRegistry& registry) {
  const std::vector<rpc::Param> upload{Kind::Text, Kind::Text, Kind::Text, Kind::Stream};
  registry.addFor<M>("ExecUploadReport", upload, Kind::Boolean, [](M& m, CallArgs& a) {
    return Arg::boolean(m.ExecUploadReport(a.text(0), a.text(1), a.text(2), a.stream(3)));
  });
  registry.addFor<M>("ExecUploadLabel", upload, Kind::Boolean, [](M& m, CallArgs& a) {
    return Arg::boolean(m.ExecUploadLabel(a.text(0), a.text(1), a.text(2), a.stream(3)));
  });
  registry.addFor<M>("ExecDeleteReport", {Kind::Text, Kind::Text}, Kind::Boolean,
                     [](M& m, CallArgs& a) { return Arg::boolean(m.ExecDeleteReport(a.text(0), a.text(1))); });
  registry.addFor<M>("ExecDeleteLabel", {Kind::Text, Kind::Text}, Kind::Boolean,
                     [](M& m, CallArgs& a) { return Arg::boolean(m.ExecDeleteLabel(a.text(0), a.text(1))); });
  addTextsToBool<&M::ExecUploadCustView>(registry, "ExecUploadCustView");
  addTextsToBool<&M::ExecUploadStat>(registry, "ExecUploadStat");
}

}  // namespace

void RegisterServerMethods(rpc::MethodRegistry& registry) {
  registerSessionMethods(registry);
  registerSqlMethods(registry);
  registerLoginMethods(registry);
  registerBackupMethods(registry);
  registerLibraryMethods(registry);
  registerFileMethods(registry);
  registerBundleMethods(registry);
  registerStatsMethods(registry);
  registerNewItemMethods(registry);
  registerDefinitionMethods(registry);
}

}  // namespace ostrel::methods
