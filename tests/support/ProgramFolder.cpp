#include "tests/support/ProgramFolder.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "platform/db/FirebirdRoot.h"
#include "server/core/AccountEngines.h"
#include "server/core/EngineSecurity.h"
#include "tests/support/FileLock.h"
#include "tests/support/TestFirebird.h"
#include "tools/setup/EmbeddedSqlScripts.h"
#include "tools/setup/FolderAccess.h"
#include "tools/setup/ProgramFolderBuilder.h"

namespace fs = std::filesystem;

namespace ostrel::test {

namespace {

// The template is kept in the build's test cache, shared by all test
// processes, and built once under a file lock. Its name carries a hash of
// the schemas and the connection-file template, so a changed schema or
// layout builds a new template (and a version of what else it holds).
fs::path cacheRoot() { return testCacheFolder(); }

std::string schemaHash() {
  std::string all = "with engine security template\n" + setup::templateConnectionText();
  for (std::string_view name : setup::embeddedSqlScriptNames()) {
    all += name;
    all += setup::embeddedSqlScript(name);
  }
  return std::to_string(std::hash<std::string>{}(all));
}

void saveLogins(const fs::path& file, const setup::ProgramLogins& l) {
  std::ofstream out(file, std::ios::trunc);
  for (const std::string* v : {&l.adminId, &l.adminPass, &l.ioId, &l.ioPass, &l.addId, &l.addPass,
                               &l.searchId, &l.searchPass})
    out << *v << '\n';
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

setup::ProgramLogins loadLogins(const fs::path& file) {
  std::ifstream in(file);
  setup::ProgramLogins l;
  for (std::string* v : {&l.adminId, &l.adminPass, &l.ioId, &l.ioPass, &l.addId, &l.addPass,
                         &l.searchId, &l.searchPass})
    std::getline(in, *v);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  return l;
}

// The account engines' security template, which an engine's first start
// in a folder builds (seconds of isql-fb runs): built once in the template
// folder, every copy starts its engines from it.
void buildEngineSecurityTemplate(const fs::path& folder) {
  const fs::path scratch = folder / "engine-security.fdb";
  std::string password;
  if (auto err = methods::InstallSecurityDatabase(methods::AccountEnginesFolder(folder.string()), scratch, password);
      !err.empty())
    throw std::runtime_error("account engines' security template: " + err);
  fs::remove(scratch);
}

struct Template {
  fs::path root;
  setup::ProgramLogins logins;
};

Template buildOrReuseTemplate() {
  const fs::path cache = cacheRoot();
  fs::create_directories(cache);
  const std::string key = "progfolder-" + schemaHash();
  FileLock lock(cache / (key + ".lock"));
  Template t{cache / key, {}};
  const fs::path done = cache / (key + ".logins");
  if (!fs::exists(done)) {
    std::error_code ec;
    fs::remove_all(t.root, ec);
    const setup::BuildResult built = setup::buildProgramFolder(t.root);
    buildEngineSecurityTemplate(t.root);
    saveLogins(cache / (key + ".tmp"), built.logins);
    fs::rename(cache / (key + ".tmp"), done);
  }
  t.logins = loadLogins(done);
  return t;
}

// Built or found once per process, on first use; thread-safe by the rules
// of function-local statics.
const Template& programFolderTemplate() {
  static const Template instance = buildOrReuseTemplate();
  return instance;
}

}  // namespace

ProgramFolder::ProgramFolder() : ProgramFolder(std::string()) {}

ProgramFolder::ProgramFolder(const std::string& subfolder)
    : temp_("ostrel-progfolder"), paths_(subfolder.empty() ? temp_.path() : temp_.path() / subfolder) {
  const Template& source = programFolderTemplate();
  fs::copy(source.root, paths_.root,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
  setup::writeConnectionFiles(paths_);
  // The copied root names the template's database folder; the setup tool
  // names the folder's own.
  if (std::string err = db::createFirebirdRoot(paths_.firebirdRoot, paths_.udfDir, {paths_.root / "db"}); !err.empty())
    throw std::runtime_error("Firebird root: " + err);
}

void ProgramFolder::useDatabaseHost(const std::string& host) const {
  setup::writeDatabaseHostFiles(paths_, host);
  // The rights the setup tool grants the database server's user, and
  // passage to the folder through the temporary folder above it.
  const ServerAccount& account = serverAccount();
  if (!account.separate) return;
  if (auto err = setup::grantDatabaseHostAccess(paths_, account.uid); !err.empty())
    throw std::runtime_error("database server rights: " + err);
  letServerUserPass(paths_.root.parent_path());
}

const setup::ProgramLogins& ProgramFolder::logins() const { return programFolderTemplate().logins; }

}  // namespace ostrel::test
