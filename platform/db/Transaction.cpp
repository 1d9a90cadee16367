#include "platform/db/Transaction.h"

#include <firebird/Interface.h>

#include "platform/db/DbError.h"
#include "platform/db/FirebirdClient.h"
#include "platform/db/ParamList.h"

namespace ostrel::db {

Transaction::Transaction(Firebird::IAttachment* attachment, const std::vector<unsigned char>& tpb) {
  fb::Status status;
  auto* st = status.get();
  transaction_ = fb::translate([&] {
    return attachment->startTransaction(st, static_cast<unsigned>(tpb.size()), tpb.data());
  });
  transaction_->addRef();  // this object's own reference
}

Transaction::~Transaction() { rollback(); }

void Transaction::letGo() noexcept {
  transaction_->release();
  transaction_ = nullptr;
}

void Transaction::commit() {
  if (transaction_ == nullptr) return;
  fb::Status status;
  auto* st = status.get();
  // commit() gives up one reference when it succeeds.
  fb::translate([&] { transaction_->commit(st); });
  letGo();
}

void Transaction::rollback() noexcept {
  if (transaction_ == nullptr) return;
  fb::Status status;
  auto* st = status.get();
  try {
    transaction_->rollback(st);
  } catch (const Firebird::FbException&) {
    // Not ended by this call (the database may have ended it already):
    // its reference is given up here.
    transaction_->release();
  }
  letGo();
}

void keepTransaction(Firebird::ITransaction* passed, Firebird::ITransaction* returned) {
  if (returned == passed) return;
  passed->addRef();
  if (returned != nullptr) {
    fb::Status status;
    try {
      returned->rollback(status.get());
    } catch (const Firebird::FbException&) {
      returned->release();
    }
  }
  throw DbError("the statement ended the transaction it ran in");
}

std::vector<unsigned char> makeTpb(const std::string& isolationLevel, bool waitOnLocks) {
  std::vector<unsigned char> tpb{isc_tpb_version3, isc_tpb_write};
  if (sameName(isolationLevel, "RepeatableRead") || sameName(isolationLevel, "Snapshot")) {
    tpb.push_back(isc_tpb_concurrency);
  } else {
    tpb.push_back(isc_tpb_read_committed);
    tpb.push_back(isc_tpb_rec_version);
  }
  tpb.push_back(waitOnLocks ? isc_tpb_wait : isc_tpb_nowait);
  return tpb;
}

std::vector<unsigned char> readOnlyTpb(std::vector<unsigned char> tpb) {
  if (tpb.size() > 1 && tpb[1] == isc_tpb_write) tpb[1] = isc_tpb_read;
  return tpb;
}

std::vector<unsigned char> makeLockingTpb(int lockTimeoutSeconds) {
  std::vector<unsigned char> tpb{isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                                 isc_tpb_wait, isc_tpb_lock_timeout, 4};
  for (int shift = 0; shift < 32; shift += 8) tpb.push_back(static_cast<unsigned char>(lockTimeoutSeconds >> shift));
  return tpb;
}

}  // namespace ostrel::db
