/*
 * Prepares the server's program folder in a temporary work folder named by the process id. It
 * makes a Firebird root there only when FIREBIRD is unset or empty, builds the program folder,
 * fills LIBRARY, writes a small and a large text file into the data folder, and writes the options
 * file. The destructor removes the whole work folder.
 */
#include "bench/churn/ChurnFolder.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform/db/FirebirdRoot.h"
#include "platform/db/SqlConnection.h"

namespace fs = std::filesystem;

namespace ostrel::bench {

namespace {

setup::BuildResult buildIn(const fs::path& work) {
  fs::create_directories(work);
  // A FIREBIRD root that is already set is used as it is.
  if (const char* root = std::getenv("FIREBIRD"); root == nullptr || *root == '\0') {
    if (auto err = db::createFirebirdRoot(work / "firebird"); !err.empty()) throw std::runtime_error(err);
    db::useFirebirdRoot(work / "firebird");
  }
  return setup::buildProgramFolder(work / "prog");
}

// Rows numbered by the table's trigger (IDNO 0), each with a short blob.
void fillLibrary(const std::string& database, int rows) {
  db::SqlConnection conn;
  conn.setParams({{"Database", database}, {"User_Name", "SYSDBA"}});
  // A single EXECUTE BLOCK inserts every row in one statement. IDNO 0 leaves the numbering to the
  // table's trigger.
  conn.executeDirect(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN"
      " WHILE (I <= " + std::to_string(rows) + ") DO BEGIN"
      "  INSERT INTO LIBRARY (IDNO, TITLE, AUTHOR, ISBN, PUBLISHER, PUB_YEAR, PAGES, SUMMARY)"
      "   VALUES (0, 'Churn title ' || :I, 'Author ' || MOD(:I, 977), '978-3-16-' || LPAD(:I, 6, '0'),"
      "   'Publisher ' || MOD(:I, 61), 1950 + MOD(:I, 70), 100 + MOD(:I, 400),"
      "   'Notes on item ' || :I || ': a short description of its condition.');"
      "  I = I + 1; END END");
  conn.close();
}

// Text lines, so that the transport's compression has work of an
// ordinary kind; returns the size written.
std::uint64_t writeTextFile(const fs::path& file, std::uint64_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::uint64_t written = 0;
  // Writes whole lines until at least `bytes` are written, so the result can exceed the request by
  // up to one line. The returned size is the true one.
  for (std::uint64_t line = 0; written < bytes; ++line) {
    const std::string text = "line " + std::to_string(line) + " of a file that the churn's clients download\n";
    out << text;
    written += text.size();
  }
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return written;
}

}  // namespace

// work_ is declared before built_, so it is set before buildIn uses it.
ChurnFolder::ChurnFolder(int rows, std::uint64_t largeBytes)
    : work_(fs::temp_directory_path() / ("ostrel-bench-churn-" + std::to_string(::getpid()))),
      built_(buildIn(work_)) {
  fillLibrary(built_.paths.libraryDb().string(), rows);
  smallBytes_ = writeTextFile(built_.paths.dataDbDir / kSmallFile, 64 * 1024);
  largeBytes_ = writeTextFile(built_.paths.dataDbDir / kLargeFile, largeBytes);
  // Any free port; the session timeout (minutes) as delivered.
  std::ofstream(built_.paths.root / "ostrel.ini") << "Port=0\r\nSessionTimeout=60\r\nIPAddrMode=0\r\n";
}

ChurnFolder::~ChurnFolder() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(work_, ec);
}

}  // namespace ostrel::bench
