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

}  // namespace

void RegisterServerMethods(rpc::MethodRegistry& registry) {
  registerSessionMethods(registry);
  registerSqlMethods(registry);
  registerLoginMethods(registry);
  registerBackupMethods(registry);
  registerLibraryMethods(registry);
}

}  // namespace ostrel::methods
