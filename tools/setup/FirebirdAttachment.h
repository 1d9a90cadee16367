#pragma once
// A small attachment to one database, enough to create a database from a
// script and to read it back: every statement runs in a transaction of its
// own, parameters and results are text. It stands on the data-access layer.
//
// Errors of the engine are thrown as SetupError (Firebird) whose message is
// the context followed by the engine's own text.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::db {
class SqlConnection;
}

namespace ostrel::setup {

using SqlText = std::optional<std::string>;  // nullopt stands for NULL
using SqlRow = std::vector<SqlText>;

struct DatabaseLogin {
  std::string user = "SYSDBA";
  std::string password;
};

class FirebirdAttachment {
 public:
  // Creates `file`, which must not exist: page size 8192, SQL dialect 3,
  // default character set UTF8.
  static FirebirdAttachment create(const std::filesystem::path& file, const DatabaseLogin& login);
  // Attaches to an existing database.
  static FirebirdAttachment attach(const std::filesystem::path& file, const DatabaseLogin& login);

  FirebirdAttachment(FirebirdAttachment&& other) noexcept;
  FirebirdAttachment& operator=(FirebirdAttachment&& other) noexcept;
  FirebirdAttachment(const FirebirdAttachment&) = delete;
  FirebirdAttachment& operator=(const FirebirdAttachment&) = delete;
  ~FirebirdAttachment();

  // Runs one statement with `params` bound to its "?" markers, in its own
  // transaction, and commits.
  void execute(const std::string& sql, const std::vector<SqlText>& params = {});

  // Runs one query and returns all its rows, each column converted to text
  // (dates as yyyy-mm-dd, times as hh:mm:ss).
  std::vector<SqlRow> query(const std::string& sql, const std::vector<SqlText>& params = {});

  // Detaches; afterwards the object is empty. Errors are thrown.
  void detach();

  const std::filesystem::path& file() const { return file_; }

 private:
  FirebirdAttachment(std::unique_ptr<db::SqlConnection> connection, std::filesystem::path file);

  std::unique_ptr<db::SqlConnection> connection_;
  std::filesystem::path file_;
};

// The SYSDBA password to use: OSTREL_SYSDBA_PASSWORD from the environment
// when set and not empty, else the engine's installation default.
std::string defaultSysdbaPassword();

}  // namespace ostrel::setup
