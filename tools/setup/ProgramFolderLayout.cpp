#include "tools/setup/ProgramFolderLayout.h"

#include <fstream>
#include <utility>

#include "tools/setup/SetupError.h"

namespace fs = std::filesystem;

namespace ostrel::setup {

namespace {

// The driver parameters of every connection, in file order. The password
// stays empty: the server sets SYSDBA's password from its own settings
// whenever it loads a connection file. No ServerCharSet key: a connection
// that declares its own character set (the UTF8 update query) keeps it.
const std::pair<const char*, const char*> kDriverKeys[] = {
    {"DriverName", "Firebird"},
    {"Database", ""},
    {"RoleName", ""},
    {"User_Name", "SYSDBA"},
    {"Password", ""},
    {"SQLDialect", "3"},
    {"IsolationLevel", "ReadCommitted"},
    {"WaitOnLocks", "True"},
    {"CommitRetain", "False"},
    {"BlobSize", "-1"},
    {"TrimChar", "False"},
};

std::string sectionText(std::string_view section, const std::string& database) {
  std::string text = "[" + std::string(section) + "]\r\n";
  for (const auto& [key, value] : kDriverKeys) {
    text += key;
    text += '=';
    text += std::string_view(key) == "Database" ? database : value;
    text += "\r\n";
  }
  return text;
}

}  // namespace

ProgramFolderPaths::ProgramFolderPaths(const fs::path& folder)
    : root(fs::absolute(folder).lexically_normal()) {
  // "x/" normalises to "x/" with an empty file name; drop it so that
  // joined paths carry no double slash.
  if (!root.has_filename() && root.has_parent_path() && root != root.root_path()) root = root.parent_path();
  dbDir = root / "db";
  dataRoot = root / "data";
  dataDbDir = dataRoot / "db";
  backupDir = root / "backup";
  restoreDir = root / "restore";
  accountTemplate = root / "blank_db";
  firebirdRoot = root / "firebird";
  udfDir = root / "udf";
}

std::string ProgramFolderPaths::dir() const {
  std::string text = root.string();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

std::vector<fs::path> ProgramFolderPaths::databases() const {
  return {libraryDb(), blankDb(), servlogDb(), usersDb(), weblogDb(), templateLibraryDb(), templateBlankDb()};
}

std::vector<fs::path> ProgramFolderPaths::folders() const {
  return {root,
          dbDir,
          dataRoot,
          dataDbDir,
          dataDbDir / "view",
          dataDbDir / "db_img",
          dataDbDir / "cover_img",
          dataRoot / "styles",
          dataRoot / "scripts",
          backupDir,
          restoreDir,
          accountTemplate,
          accountTemplate / "db",
          accountTemplate / "data",
          accountTemplate / "data" / "db",
          accountTemplate / "data" / "db" / "view",
          accountTemplate / "data" / "db" / "db_img",
          accountTemplate / "data" / "db" / "cover_img",
          firebirdRoot,
          firebirdRoot / "accounts",
          udfDir};
}

std::string templateConnectionText() { return sectionText("db.fdb", ""); }

std::string connectionFileText(std::string_view section, const fs::path& database) {
  return sectionText(section, database.string());
}

void writeTextFile(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) throw SetupError(SetupError::Kind::File, "cannot write " + file.string());
}

void writeDatabaseHostFiles(const ProgramFolderPaths& p, const std::string& host) {
  const std::string hostDbDir = host + ":" + p.dbDir.string() + "/";
  writeTextFile(p.root / "datadir.txt", hostDbDir + "\r\n");
  writeTextFile(p.dataDbDir / "db.ini", sectionText("db.fdb", hostDbDir + "db.fdb"));
  writeTextFile(p.dataDbDir / "blank.ini", sectionText("blank.fdb", hostDbDir + "blank.fdb"));
}

void writeConnectionFiles(const ProgramFolderPaths& p) {
  writeTextFile(p.root / "db.ini", templateConnectionText());
  writeTextFile(p.dataDbDir / "db.ini", connectionFileText("db.fdb", p.libraryDb()));
  writeTextFile(p.dataDbDir / "blank.ini", connectionFileText("blank.fdb", p.blankDb()));
  writeTextFile(p.dataDbDir / "servlog.ini", connectionFileText("servlog.fdb", p.servlogDb()));
  writeTextFile(p.dbDir / "users.ini", connectionFileText("users.fdb", p.usersDb()));
  writeTextFile(p.dbDir / "weblog.ini", connectionFileText("weblog.fdb", p.weblogDb()));
  const fs::path templateData = p.accountTemplate / "data" / "db";
  writeTextFile(templateData / "db.ini", connectionFileText("db.fdb", p.templateLibraryDb()));
  writeTextFile(templateData / "blank.ini", connectionFileText("blank.fdb", p.templateBlankDb()));
}

}  // namespace ostrel::setup
