#include "tools/setup/FirebirdAttachment.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "tools/setup/SetupError.h"

namespace fs = std::filesystem;
using namespace Firebird;

namespace ostrel::setup {

namespace {

constexpr unsigned kDialect = SQL_DIALECT_V6;
constexpr unsigned kUtf8CharSet = 4;          // RDB$CHARACTER_SETS id of UTF8
constexpr unsigned kResultColumnBytes = 8000;  // room for 2000 UTF-8 characters

IMaster* master() {
  static IMaster* instance = fb_get_master_interface();
  return instance;
}

std::string statusText(IStatus* status) {
  char buffer[2048];
  master()->getUtilInterface()->formatStatus(buffer, sizeof buffer, status);
  return buffer;
}

// A status vector for one call sequence, disposed on every way out.
class Status {
 public:
  Status() : status_(master()->getStatus()), wrapper_(status_) {}
  ~Status() { status_->dispose(); }
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;
  ThrowStatusWrapper* wrapper() { return &wrapper_; }

 private:
  IStatus* status_;
  ThrowStatusWrapper wrapper_;
};

[[noreturn]] void rethrow(const std::string& context, const FbException& e) {
  throw SetupError(SetupError::Kind::Firebird, context + ": " + statusText(e.getStatus()));
}

// A message of nullable UTF-8 VARCHAR fields with its buffer.
class TextMessage {
 public:
  TextMessage(ThrowStatusWrapper* status, const std::vector<unsigned>& byteLengths) {
    IMetadataBuilder* builder = master()->getMetadataBuilder(status, static_cast<unsigned>(byteLengths.size()));
    try {
      for (unsigned i = 0; i < byteLengths.size(); ++i) {
        builder->setType(status, i, SQL_VARYING + 1);
        builder->setLength(status, i, byteLengths[i]);
        builder->setCharSet(status, i, kUtf8CharSet);
      }
      metadata_ = builder->getMetadata(status);
    } catch (...) {
      builder->release();
      throw;
    }
    builder->release();
    buffer_.assign(metadata_->getMessageLength(status), 0);
    for (unsigned i = 0; i < byteLengths.size(); ++i) {
      offsets_.push_back(metadata_->getOffset(status, i));
      nullOffsets_.push_back(metadata_->getNullOffset(status, i));
    }
  }
  ~TextMessage() {
    if (metadata_) metadata_->release();
  }
  TextMessage(const TextMessage&) = delete;
  TextMessage& operator=(const TextMessage&) = delete;

  IMessageMetadata* metadata() const { return metadata_; }
  unsigned char* data() { return buffer_.data(); }

  void set(unsigned i, const SqlText& value) {
    short null = value ? 0 : -1;
    std::memcpy(buffer_.data() + nullOffsets_[i], &null, sizeof null);
    if (!value) return;
    ISC_USHORT length = static_cast<ISC_USHORT>(value->size());
    std::memcpy(buffer_.data() + offsets_[i], &length, sizeof length);
    std::memcpy(buffer_.data() + offsets_[i] + sizeof length, value->data(), value->size());
  }

  SqlText get(unsigned i) const {
    short null = 0;
    std::memcpy(&null, buffer_.data() + nullOffsets_[i], sizeof null);
    if (null) return std::nullopt;
    ISC_USHORT length = 0;
    std::memcpy(&length, buffer_.data() + offsets_[i], sizeof length);
    return std::string(reinterpret_cast<const char*>(buffer_.data() + offsets_[i] + sizeof length), length);
  }

 private:
  IMessageMetadata* metadata_ = nullptr;
  std::vector<unsigned char> buffer_;
  std::vector<unsigned> offsets_;
  std::vector<unsigned> nullOffsets_;
};

std::unique_ptr<TextMessage> inputMessage(ThrowStatusWrapper* status, const std::vector<SqlText>& params) {
  if (params.empty()) return nullptr;
  std::vector<unsigned> lengths;
  for (const SqlText& p : params) lengths.push_back(p && !p->empty() ? static_cast<unsigned>(p->size()) : 1u);
  auto message = std::make_unique<TextMessage>(status, lengths);
  for (unsigned i = 0; i < params.size(); ++i) message->set(i, params[i]);
  return message;
}

// Rolls a transaction back unless it was committed.
class TransactionGuard {
 public:
  explicit TransactionGuard(ITransaction* transaction) : transaction_(transaction) {}
  ~TransactionGuard() {
    if (!transaction_) return;
    Status status;
    try {
      transaction_->rollback(status.wrapper());
    } catch (const FbException&) {
      transaction_->release();
    }
  }
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  void commit(ThrowStatusWrapper* status) {
    transaction_->commit(status);
    transaction_ = nullptr;
  }
  ITransaction* get() const { return transaction_; }

 private:
  ITransaction* transaction_;
};

IXpbBuilder* loginDpb(ThrowStatusWrapper* status, const DatabaseLogin& login) {
  IXpbBuilder* dpb = master()->getUtilInterface()->getXpbBuilder(status, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(status, isc_dpb_user_name, login.user.c_str());
  dpb->insertString(status, isc_dpb_password, login.password.c_str());
  dpb->insertString(status, isc_dpb_lc_ctype, "UTF8");
  return dpb;
}

}  // namespace

FirebirdAttachment FirebirdAttachment::create(const fs::path& file, const DatabaseLogin& login) {
  Status status;
  IXpbBuilder* dpb = nullptr;
  IProvider* provider = nullptr;
  try {
    dpb = loginDpb(status.wrapper(), login);
    dpb->insertInt(status.wrapper(), isc_dpb_page_size, 8192);
    dpb->insertInt(status.wrapper(), isc_dpb_sql_dialect, kDialect);
    dpb->insertString(status.wrapper(), isc_dpb_set_db_charset, "UTF8");
    provider = master()->getDispatcher();
    IAttachment* attachment = provider->createDatabase(status.wrapper(), file.c_str(), dpb->getBufferLength(status.wrapper()),
                                                       dpb->getBuffer(status.wrapper()));
    provider->release();
    dpb->dispose();
    return FirebirdAttachment(attachment, file);
  } catch (const FbException& e) {
    if (provider) provider->release();
    if (dpb) dpb->dispose();
    rethrow("cannot create database " + file.string(), e);
  }
}

FirebirdAttachment FirebirdAttachment::attach(const fs::path& file, const DatabaseLogin& login) {
  Status status;
  IXpbBuilder* dpb = nullptr;
  IProvider* provider = nullptr;
  try {
    dpb = loginDpb(status.wrapper(), login);
    provider = master()->getDispatcher();
    IAttachment* attachment = provider->attachDatabase(status.wrapper(), file.c_str(), dpb->getBufferLength(status.wrapper()),
                                                       dpb->getBuffer(status.wrapper()));
    provider->release();
    dpb->dispose();
    return FirebirdAttachment(attachment, file);
  } catch (const FbException& e) {
    if (provider) provider->release();
    if (dpb) dpb->dispose();
    rethrow("cannot open database " + file.string(), e);
  }
}

FirebirdAttachment::FirebirdAttachment(IAttachment* attachment, fs::path file)
    : attachment_(attachment), file_(std::move(file)) {}

FirebirdAttachment::FirebirdAttachment(FirebirdAttachment&& other) noexcept
    : attachment_(std::exchange(other.attachment_, nullptr)), file_(std::move(other.file_)) {}

FirebirdAttachment& FirebirdAttachment::operator=(FirebirdAttachment&& other) noexcept {
  if (this != &other) {
    if (attachment_) {
      try {
        detach();
      } catch (...) {
      }
    }
    attachment_ = std::exchange(other.attachment_, nullptr);
    file_ = std::move(other.file_);
  }
  return *this;
}

FirebirdAttachment::~FirebirdAttachment() {
  if (!attachment_) return;
  Status status;
  try {
    attachment_->detach(status.wrapper());
  } catch (const FbException&) {
    attachment_->release();
  }
}

void FirebirdAttachment::detach() {
  if (!attachment_) return;
  Status status;
  try {
    attachment_->detach(status.wrapper());
    attachment_ = nullptr;
  } catch (const FbException& e) {
    attachment_->release();
    attachment_ = nullptr;
    rethrow("cannot close database " + file_.string(), e);
  }
}

void FirebirdAttachment::execute(const std::string& sql, const std::vector<SqlText>& params) {
  Status status;
  try {
    TransactionGuard transaction(attachment_->startTransaction(status.wrapper(), 0, nullptr));
    auto input = inputMessage(status.wrapper(), params);
    attachment_->execute(status.wrapper(), transaction.get(), 0, sql.c_str(), kDialect, input ? input->metadata() : nullptr,
                         input ? input->data() : nullptr, nullptr, nullptr);
    transaction.commit(status.wrapper());
  } catch (const FbException& e) {
    rethrow(file_.filename().string() + ": statement failed: " + sql, e);
  }
}

std::vector<SqlRow> FirebirdAttachment::query(const std::string& sql, const std::vector<SqlText>& params) {
  // Frees the cursor and the statement before the transaction ends, also
  // when a call fails.
  struct CursorGuard {
    IStatement* statement = nullptr;
    IResultSet* cursor = nullptr;
    ~CursorGuard() {
      if (cursor) cursor->release();
      if (statement) statement->release();
    }
  };
  Status status;
  std::vector<SqlRow> rows;
  try {
    TransactionGuard transaction(attachment_->startTransaction(status.wrapper(), 0, nullptr));
    {
      CursorGuard guard;
      guard.statement = attachment_->prepare(status.wrapper(), transaction.get(), 0, sql.c_str(), kDialect,
                                             IStatement::PREPARE_PREFETCH_METADATA);
      IMessageMetadata* described = guard.statement->getOutputMetadata(status.wrapper());
      const unsigned columns = described->getCount(status.wrapper());
      described->release();
      TextMessage output(status.wrapper(), std::vector<unsigned>(columns, kResultColumnBytes));
      auto input = inputMessage(status.wrapper(), params);
      guard.cursor = guard.statement->openCursor(status.wrapper(), transaction.get(),
                                                 input ? input->metadata() : nullptr, input ? input->data() : nullptr,
                                                 output.metadata(), 0);
      while (guard.cursor->fetchNext(status.wrapper(), output.data()) == IStatus::RESULT_OK) {
        SqlRow row;
        for (unsigned i = 0; i < columns; ++i) row.push_back(output.get(i));
        rows.push_back(std::move(row));
      }
      guard.cursor->close(status.wrapper());
      guard.cursor = nullptr;
      guard.statement->free(status.wrapper());
      guard.statement = nullptr;
    }
    transaction.commit(status.wrapper());
  } catch (const FbException& e) {
    rethrow(file_.filename().string() + ": query failed: " + sql, e);
  }
  return rows;
}

std::string defaultSysdbaPassword() {
  const char* fromEnvironment = std::getenv("OSTREL_SYSDBA_PASSWORD");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return "masterkey";
}

}  // namespace ostrel::setup
