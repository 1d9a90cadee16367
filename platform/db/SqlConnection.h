#pragma once
// A named connection to one Firebird database.
//
// The parameter list says which database to open and how: Database (a plain
// path opens the file embedded; "host:/path" or "host/port:/path" goes to a
// Firebird server), User_Name, Password, RoleName, SQLDialect (3),
// ServerCharSet (empty = NONE), IsolationLevel (ReadCommitted),
// WaitOnLocks (True), TrimChar (False), UseUnicode. The BeforeConnect hook
// runs just before every connect and may replace the parameters.
//
// Every statement runs in its own short transaction, committed once the
// statement has run and its rows have been read, so no connection holds a
// transaction between calls. A failed statement rolls its transaction back
// and leaves the connection usable; a lost attachment is dropped, and the
// next use connects again.
//
// An open connection holds a Firebird attachment only while it needs one: a
// statement runs, a dataset's cursor is open, or a SqlTransaction lives.
// Then the attachment goes back to the AttachmentPool, and the next
// statement takes an idle one with the same parameters (or attaches anew).
// Nothing of a connection spans calls but its datasets' cursors and its
// transactions, so this is not seen by its users; the parameters stay as
// loaded until close(), and the next open() after close() runs the
// BeforeConnect hook again.
//
// A connection and its datasets are used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/data/Value.h"
#include "platform/db/ParamList.h"

// Declared here so that users of this header need no Firebird header.
namespace Firebird {
class IAttachment;
}

namespace ostrel::db {

class SqlDataSet;

// Limits for the server's own work on a database that someone else owns
// (a hosted account's): such work must neither run that owner's code nor
// wait on its locks without end.
struct ServerWorkLimits {
  // A lock wait of a statement ends with Firebird's lock time-out error.
  std::chrono::seconds lockTimeout{5};
  // What runs on the attachment longer than this, from the moment the
  // connection takes it (a statement, the reading of its rows) until it
  // gives it back, is cancelled (AttachmentWatch).
  std::chrono::seconds runTime{20};
  // A connect to a database server gives up after this long.
  std::chrono::seconds connectTimeout{10};
};

class SqlConnection {
 public:
  using BeforeConnect = std::function<void(SqlConnection&)>;

  SqlConnection() = default;
  explicit SqlConnection(std::string connectionName);
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  const std::string& connectionName() const { return name_; }
  void setConnectionName(std::string name) { name_ = std::move(name); }

  const ParamList& params() const { return params_; }
  ParamList& params() { return params_; }
  void setParams(ParamList params) { params_ = std::move(params); }
  void setParam(std::string_view key, std::string_view value) { params_.set(key, value); }

  // Runs just before each connect; its exceptions are not caught.
  void setBeforeConnect(BeforeConnect hook) { beforeConnect_ = std::move(hook); }

  // Asked as each transaction starts: a text that refuses writes for now
  // (the disk or a quota has no room left), or empty. While it refuses,
  // transactions start read only, so the database itself turns every
  // write away and nothing of it is committed; the refusal's text takes
  // the place of the database's error. None: writes are never refused.
  using WriteGate = std::function<std::string()>;
  void setWriteGate(WriteGate gate) { writeGate_ = std::move(gate); }

  // Without KeepConnection the connection closes when its last open
  // dataset closes.
  bool keepConnection() const { return keepConnection_; }
  void setKeepConnection(bool keep) { keepConnection_ = keep; }

  // From the next open() on, the connection does the server's own work
  // within `limits`: its attachments run no database triggers (ON CONNECT,
  // ON DISCONNECT, the transaction triggers; as SYSDBA or the database's
  // owner, which the server's connections are), its transactions wait on a
  // lock at most limits.lockTimeout, and what it runs is cancelled after
  // limits.runTime. No connection file can turn this off: it is not a
  // parameter.
  void setServerWork(const ServerWorkLimits& limits);
  bool serverWork() const { return serverWork_; }

  bool connected() const { return open_; }
  // Connects when not connected: BeforeConnect hook, then attach. Throws
  // DbError when the database cannot be opened.
  void open();
  // Closes every dataset on the connection, then gives its attachment up.
  void close();
  // True while the connection holds an attachment of its own.
  bool holdsAttachment() const { return attachment_ != nullptr; }

  // Runs a statement without result rows in its own committed transaction,
  // connecting first when needed. Errors are thrown as DbError.
  void executeDirect(const std::string& sql);
  // The same with bound parameters (one Value per '?'); returns the number
  // of rows the statement changed.
  std::int64_t execute(const std::string& sql, const std::vector<data::Value>& params = {});
  // Statements without result rows, each with its parameters, run in one
  // transaction with one commit: all of them take effect or none. Returns
  // the rows each changed. Errors are thrown as DbError (nothing committed).
  struct BoundStatement {
    std::string sql;
    std::vector<data::Value> params;
  };
  std::vector<std::int64_t> executeAll(const std::vector<BoundStatement>& statements);

  // Text blobs are reported as WideMemo (UTF8 character set or UseUnicode),
  // else as Memo. Valid while connected.
  bool wideMemos() const { return wideMemos_; }
  unsigned dialect() const { return dialect_; }

 private:
  friend class SqlDataSet;
  friend class DataSetProvider;
  friend class SqlTransaction;

  // The attachment for the next statement, taken from the pool or attached
  // when the connection holds none. Throws DbError. Open connections only.
  Firebird::IAttachment* attachment();
  // The parameters of the next transaction: read only while the write
  // gate refuses.
  std::vector<unsigned char> tpb();
  bool trimChar() const { return trimChar_; }

  void registerDataSet(SqlDataSet* dataSet);
  void unregisterDataSet(SqlDataSet* dataSet);
  // A dataset on this connection closed: close the connection too when
  // KeepConnection is off and no dataset is open any more.
  void dataSetClosed();
  // Called after a statement failed: drops the attachment when it is gone;
  // throws the write gate's refusal in place of a write that the read-only
  // transaction turned away.
  void checkLost(const class DbError& error);
  // A SqlTransaction starts / ends on this connection.
  void transactionStarted() { ++transactions_; }
  void transactionEnded();
  // Gives the attachment back to the pool unless a cursor or a transaction
  // still needs it.
  void releaseIfIdle() noexcept;
  void detach() noexcept;
  // Starts / ends the time limit of the attachment the connection holds.
  void watchAttachment();
  void unwatchAttachment() noexcept;
  struct ReleaseWhenDone;

  std::string name_;
  ParamList params_;
  BeforeConnect beforeConnect_;
  bool keepConnection_ = true;
  bool serverWork_ = false;
  ServerWorkLimits limits_;
  std::uint64_t watch_ = 0;  // AttachmentWatch id while one runs

  bool open_ = false;
  std::string database_;
  std::vector<unsigned char> dpb_;
  std::string poolKey_;  // database_ and dpb_
  // Owned: given back to the pool, or released when the attachment is lost.
  Firebird::IAttachment* attachment_ = nullptr;
  int transactions_ = 0;
  std::vector<unsigned char> tpb_;
  WriteGate writeGate_;
  std::string writeRefusal_;  // of the last transaction started
  unsigned dialect_ = 3;
  bool wideMemos_ = false;
  bool trimChar_ = false;
  std::vector<SqlDataSet*> dataSets_;
};

}  // namespace ostrel::db
