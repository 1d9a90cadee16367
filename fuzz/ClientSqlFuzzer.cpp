// Client SQL run for real: the input's statement goes through one of the
// remote methods that take SQL text, called through the server's method
// registry on a session module of a program folder in the scratch folder
// (embedded databases), and the method's provider is fetched as a client
// fetches it. After every input the server objects must be idle: no
// connection of the module holds an attachment, and no transaction is
// left open in the database the method used. A crash, a hang (libFuzzer's
// -timeout) or a leaked transaction fails the run.
//
// The process has a Firebird root of its own whose database access list
// holds the scratch folder only, so that shadows, secondary files and
// attachments a statement names stay inside it; external files and
// external functions are refused. The database the input used is copied
// back from a pristine copy after every input, so each input starts from
// the same databases.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/ClientSqlCases.h"
#include "fuzz/FuzzSupport.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/rpc/MethodRegistry.h"
#include "server/core/AccountRegistry.h"
#include "server/core/ServerGlobals.h"
#include "server/methods/RemoteMethods.h"
#include "server/methods/ServerMethodsUnit1.h"
#include "tools/setup/ProgramFolderBuilder.h"

namespace {

namespace fs = std::filesystem;
namespace data = ostrel::data;
namespace db = ostrel::db;
namespace rpc = ostrel::rpc;
namespace methods = ostrel::methods;
using ostrel::fuzz::ClientSqlMethod;
using ostrel::fuzz::fail;
using ostrel::fuzz::SqlDatabase;

struct Target {
  fs::path program;   // the program folder
  fs::path pristine;  // copies of its databases as built
  rpc::MethodRegistry registry;
  std::unique_ptr<methods::TServerMethods1> module;

  fs::path database(SqlDatabase which) const {
    const ostrel::setup::ProgramFolderPaths paths(program);
    switch (which) {
      case SqlDatabase::Library: return paths.libraryDb();
      case SqlDatabase::Blank: return paths.blankDb();
      case SqlDatabase::Users: return paths.usersDb();
      case SqlDatabase::Log: return paths.servlogDb();
      case SqlDatabase::Weblog: return paths.weblogDb();
    }
    return {};
  }
};

Target* target = nullptr;

void writeFirebirdRoot(const fs::path& root, const fs::path& allowed) {
  if (const std::string err = db::createFirebirdRoot(root); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    fail("cannot create the Firebird root");
  }
  std::ofstream conf(root / "firebird.conf", std::ios::app);
  conf << "DatabaseAccess = Restrict " << allowed.string() << "\n"
       << "ExternalFileAccess = None\n";
  if (!conf) fail("cannot write firebird.conf");
  // Before the first use of the client library, whatever the environment says.
  ::setenv("FIREBIRD", root.c_str(), 1);
  ::setenv("FIREBIRD_LOCK", (root / "lock").c_str(), 1);
  db::useFirebirdRoot(root);
}

// Transactions open in `database` besides the one that counts them.
std::int64_t openTransactions(const fs::path& database) {
  db::SqlConnection connection("check");
  connection.setParams(db::ParamList{{"Database", database.string()}, {"User_Name", "SYSDBA"}});
  db::SqlDataSet count(&connection);
  count.setCommandText("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
  count.open();
  return std::get<std::int64_t>(count.rows().at(0).at(0));
}

bool holdsAttachment(const methods::TServerMethods1& m) {
  for (const db::SqlConnection* c : {&m.SQLConnection1, &m.SQLConnectionLocal, &m.SQLQueryConnection1,
                                     &m.BlankSQLConnection, &m.SQLConnectionUsers, &m.SQLConnectionLog,
                                     &m.SQLConnectionWeblog})
    if (c->holdsAttachment()) return true;
  return false;
}

void newModule() { target->module = std::make_unique<methods::TServerMethods1>(methods::MainAccount()); }

// The database back as built: no attachment of the module or its pool may
// hold it while it is copied.
void restore(SqlDatabase which) {
  target->module.reset();
  const fs::path file = target->database(which);
  fs::copy_file(target->pristine / file.filename(), file, fs::copy_options::overwrite_existing);
  newModule();
}

// The scratch folders this target left behind in earlier runs that ended
// without running the exit handlers (a crash, a timeout): those of
// processes that are gone that hold a pristine copy or nothing.
void removeStaleScratchFolders(const fs::path& own) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(own.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() == own || name.rfind("ostrel-fuzz-", 0) != 0) continue;
    const std::string pid = name.substr(12);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::exists("/proc/" + pid, ec)) continue;
    if (!fs::exists(entry.path() / "pristine", ec) && !fs::is_empty(entry.path(), ec)) continue;
    fs::remove_all(entry.path(), ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path scratch = ostrel::fuzz::scratchFolder();
  removeStaleScratchFolders(scratch);
  writeFirebirdRoot(scratch / "firebird", scratch);

  target = new Target;
  target->program = scratch / "program";
  target->pristine = scratch / "pristine";
  ostrel::setup::buildProgramFolder(target->program);
  fs::create_directories(target->pristine);
  for (SqlDatabase d : {SqlDatabase::Library, SqlDatabase::Blank, SqlDatabase::Users, SqlDatabase::Log,
                        SqlDatabase::Weblog}) {
    const fs::path file = target->database(d);
    fs::copy_file(file, target->pristine / file.filename());
  }
  methods::setAppDir(target->program.string() + "/");
  methods::InitDataFolders();
  methods::RegisterServerMethods(target->registry);
  newModule();
  // Registered after the Firebird client's own exit handlers, so it runs
  // before them: the scratch folder goes even when they end the process.
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(ostrel::fuzz::scratchFolder(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& all = ostrel::fuzz::clientSqlMethods();
  const ClientSqlMethod& method = all[data[0] % all.size()];
  const std::string sql(ostrel::fuzz::bytesOf(data + 1, size - 1));

  methods::TServerMethods1& module = *target->module;
  const rpc::MethodDef* def = target->registry.find(method.name);
  if (def == nullptr) fail("a SQL method is not registered");
  std::vector<rpc::Arg> sent{rpc::Arg::text(sql)};
  if (def->params.size() == 2) sent.push_back(rpc::Arg::boolean(method.blankFlag));
  try {
    rpc::CallArgs args = target->registry.bind(*def, std::move(sent));
    def->handler(module, args);
  } catch (const std::exception&) {
    // An error of the call reaches the client; the session goes on.
  }
  if (*method.provider != '\0') {
    try {
      module.streamProvider(method.provider, [](data::DataPacket&) {});
    } catch (const std::exception&) {
    }
  }

  if (holdsAttachment(module)) fail("a connection still holds an attachment after the call");
  std::int64_t open = 0;
  try {
    open = openTransactions(target->database(method.database));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "the database cannot be checked: %s\n", e.what());
    fail("the database is unusable after the call");
  }
  if (open != 0) fail("a transaction was left open after the call");
  restore(method.database);
  return 0;
}
