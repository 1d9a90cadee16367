/*
 * Gives a hosted account fresh program logins. GiveAccountNewLogins opens each .fdb file in the
 * account's database folder with the account engine's login, main library first. It draws one set
 * of logins from the first library that has an OPTIONS table, writes that set into every such
 * library, and then stores it in a private text file for the account. randomPassword builds each
 * password from secure random bytes by rejection sampling. writePrivateFile replaces the logins
 * file by writing a new file and renaming it. Database and file errors are thrown to the caller.
 */
#include "server/methods/AccountLogins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"
#include "platform/fs/FileWrite.h"
#include "platform/rpc/SecureRandom.h"
#include "server/core/AccountEngines.h"
#include "server/core/ConnectionLoading.h"
#include "server/core/ProgramFolder.h"
#include "server/core/ServerGlobals.h"
#include "server/core/TenantWork.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;  // 62
// Bytes at or above this bound are dropped, so every character is equally
// likely (248 = 4 * 62).
constexpr unsigned kUnbiasedBound = 256 - 256 % kAlphabetSize;
constexpr std::size_t kPasswordLength = 20;

std::string randomPassword() {
  std::string password;
  // Each batch of 64 bytes loses the values 248 to 255, about 3 % of them, so one batch almost
  // always suffices; otherwise another batch is drawn.
  while (password.size() < kPasswordLength) {
    for (const unsigned char byte : rpc::secureRandomBytes(64)) {
      if (byte >= kUnbiasedBound) continue;
      // Over the bytes 0 to 247, byte % 62 hits each of the 62 characters exactly four times: 0,
      // 62, 124 and 186 all give 'A'.
      password += kAlphabet[byte % kAlphabetSize];
      // The break leaves the rest of the batch unused once 20 characters are drawn.
      if (password.size() == kPasswordLength) break;
    }
  }
  return password;
}

std::string loginsText(const std::string& accountId, const ProgramLogins& l) {
  std::string text =
      "# Program logins of hosted account \"" + accountId + "\", drawn by the server when it made the account.\n"
      "# Keep this file private: it is readable by the server's user only.\n"
      "#\n"
      "# A client names the account with the connect property UniqueId=" + accountId + ";\n"
      "# its user name is its program letter followed by the login id, e.g.\n"
      "# \"L" + l.AdminId + "\" for the Admin Program. The account keeps the pairs in the\n"
      "# OPTIONS table of its libraries; a change there is not written back here.\n"
      "\n";
  // The eight pairs follow the '#' header lines as NAME=value lines, id before password for each
  // program.
  text += "ADMIN_ID=" + l.AdminId + "\n";
  text += "ADMIN_PASS=" + l.AdminPass + "\n";
  text += "IO_ID=" + l.IoId + "\n";
  text += "IO_PASS=" + l.IoPass + "\n";
  text += "ADD_ID=" + l.AddId + "\n";
  text += "ADD_PASS=" + l.AddPass + "\n";
  text += "SEARCH_ID=" + l.SearchId + "\n";
  text += "SEARCH_PASS=" + l.SearchPass + "\n";
  return text;
}

// Written under a working name with mode 0600 and renamed over `file`, so
// no reader sees it partial or with wider rights.
void writePrivateFile(const stdfs::path& file, const std::string& text) {
  const stdfs::path working = file.string() + ".new";
  ::unlink(working.c_str());
  // O_EXCL and O_NOFOLLOW make open fail rather than write through a file or link placed at the
  // working name. The 0600 mode applies to the file created here.
  const int fd = ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + working.string());
  std::error_code error = fs::writeAll(fd, text);
  // fsync comes before the rename, so the content is on disk before it takes the file's name.
  if (!error && ::fsync(fd) != 0) error = std::error_code(errno, std::generic_category());
  ::close(fd);
  // rename replaces `file` in one step, so readers see either the old content or the whole new
  // content.
  if (!error && ::rename(working.c_str(), file.c_str()) != 0) error = std::error_code(errno, std::generic_category());
  if (error) {
    ::unlink(working.c_str());
    throw std::system_error(error, "cannot write " + file.string());
  }
}

struct Library {
  std::unique_ptr<db::SqlConnection> connection;
  bool hasOptions = false;
};

Library openLibrary(const EngineLogin& engine, const stdfs::path& file) {
  Library library{std::make_unique<db::SqlConnection>(file.filename().string())};
  db::ParamList params = designTimeParams();
  // The database is named as host, a colon, then the file path.
  params.set("Database", engine.host + ":" + file.string());
  params.set("User_Name", kDbUser);
  params.set("Password", engine.password);
  library.connection->setParams(params);
  // Tenant limits apply from the first statement, including the catalogue test below.
  library.connection->setServerWork(TenantWorkLimits());
  db::SqlDataSet table(library.connection.get());
  // The system catalogue is checked for an OPTIONS table, so a database without one is passed over
  // instead of failing on the UPDATE.
  table.setCommandText("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'OPTIONS'");
  table.open();
  library.hasOptions = !table.rows().empty();
  table.close();
  return library;
}

// The ids of the first OPTIONS row; empty texts when there is none.
ProgramLogins idsOf(db::SqlConnection& connection) {
  db::SqlDataSet row(&connection);
  // Only the ids are read; the passwords are always drawn anew.
  row.setCommandText("SELECT FIRST 1 ADMIN_ID, IO_ID, ADD_ID, SEARCH_ID FROM OPTIONS");
  row.open();
  ProgramLogins ids;
  if (!row.rows().empty()) {
    const data::Row& r = row.rows().front();
    ids.AdminId = data::valueToText(r[0]);
    ids.IoId = data::valueToText(r[1]);
    ids.AddId = data::valueToText(r[2]);
    ids.SearchId = data::valueToText(r[3]);
  }
  row.close();
  return ids;
}

void setLogins(db::SqlConnection& connection, const ProgramLogins& l) {
  // The values are ordered to match the placeholders of both statements.
  const std::vector<data::Value> values = {l.AdminId, l.AdminPass, l.IoId,     l.IoPass,
                                           l.AddId,   l.AddPass,   l.SearchId, l.SearchPass};
  const std::int64_t changed = connection.execute(
      "UPDATE OPTIONS SET ADMIN_ID = ?, ADMIN_PASS = ?, IO_ID = ?, IO_PASS = ?, ADD_ID = ?, ADD_PASS = ?, "
      "SEARCH_ID = ?, SEARCH_PASS = ?",
      values);
  // The UPDATE sets every row. When the table is empty it changes none, and a single row with ID 0
  // is inserted instead.
  if (changed == 0)
    connection.execute(
        "INSERT INTO OPTIONS (ID, ADMIN_ID, ADMIN_PASS, IO_ID, IO_PASS, ADD_ID, ADD_PASS, SEARCH_ID, SEARCH_PASS) "
        "VALUES (0, ?, ?, ?, ?, ?, ?, ?, ?)",
        values);
}

}  // namespace

ProgramLogins DrawProgramLogins(const ProgramLogins& ids) {
  // A blank id gets its standard name, for example an empty admin id becomes "admin"; a given id
  // is kept.
  auto id = [](const std::string& given, const char* standard) { return given.empty() ? standard : given; };
  ProgramLogins l;
  l.AdminId = id(ids.AdminId, "admin");
  l.IoId = id(ids.IoId, "io");
  l.AddId = id(ids.AddId, "add");
  l.SearchId = id(ids.SearchId, "search");
  l.AdminPass = randomPassword();
  l.IoPass = randomPassword();
  l.AddPass = randomPassword();
  l.SearchPass = randomPassword();
  return l;
}

stdfs::path AccountLoginsFile(const std::string& appDir, const std::string& accountId) {
  // The logins file lies in the account's own sub-folder of the account engines' folder.
  return stdfs::path(AccountEnginesFolder(appDir)) / accountId / "program-logins.txt";
}

ProgramLogins GiveAccountNewLogins(const std::string& appDir, const std::string& accountId,
                                   const stdfs::path& dbFolder) {
  const EngineLogin engine = AccountEngine(appDir, accountId);
  // The main library first: its ids are the account's.
  std::vector<stdfs::path> files;
  const stdfs::path main = dbFolder / kMainDbName;
  // The throwing form of the iterator is used: a missing or unreadable database folder ends the
  // call before any library is changed.
  for (const stdfs::directory_entry& entry : stdfs::directory_iterator(dbFolder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".fdb" && entry.path() != main)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  // The main library goes to the front only when it exists as a regular file; the others follow in
  // sorted path order.
  if (stdfs::is_regular_file(main)) files.insert(files.begin(), main);

  std::optional<ProgramLogins> logins;
  for (const stdfs::path& file : files) {
    Library library = openLibrary(engine, file);
    if (library.hasOptions) {
      // Only the first library with an OPTIONS table decides the ids. Every later one receives the
      // same set, so all libraries of the account share one set of pairs.
      if (!logins) logins = DrawProgramLogins(idsOf(*library.connection));
      setLogins(*library.connection, *logins);
    }
    // Each connection is closed before the next library is opened.
    library.connection->close();
  }
  // When no library has an OPTIONS table, the standard ids with new passwords are still drawn and
  // written to the file.
  if (!logins) logins = DrawProgramLogins({});
  const stdfs::path file = AccountLoginsFile(appDir, accountId);
  std::error_code ec;
  // The error is ignored here; if the folder is still missing, the write below throws.
  stdfs::create_directories(file.parent_path(), ec);
  writePrivateFile(file, loginsText(accountId, *logins));
  return *logins;
}

}  // namespace ostrel::methods
