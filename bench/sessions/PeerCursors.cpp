/*
 * Drives many Firebird attachments through one lifecycle in step: the constructor attaches each,
 * open starts a read-committed read-only transaction and one cursor per attachment, fetch reads
 * rows and drains every non-null blob, and close releases everything. Each engine call goes
 * through engineCall, which turns engine errors into std::runtime_error with the formatted status
 * text. open must precede fetch, which relies on each attachment's cursor and column layout.
 */
#include "bench/sessions/PeerCursors.h"

#include <firebird/Interface.h>

#include <cstring>
#include <stdexcept>

namespace ostrel::bench {

using namespace Firebird;

// One attachment's engine handles, each null until its step has run; close releases and nulls
// them, so a later close finds nothing left. `message` is the row buffer, and offsets, nulls and
// types give each column's data position, null-indicator position and type, as filled by open.
struct PeerCursors::Attachment {
  IAttachment* attachment = nullptr;
  ITransaction* transaction = nullptr;
  IStatement* statement = nullptr;
  IMessageMetadata* metadata = nullptr;
  IResultSet* cursor = nullptr;
  std::vector<unsigned char> message;
  std::vector<unsigned> offsets, nulls, types;
};

namespace {

IMaster* master() { return fb_get_master_interface(); }

// The status is disposed on success and on failure; on failure its formatted text, written into a
// 1024-byte buffer, becomes the exception message.
template <class Work>
void engineCall(Work&& work) {
  ThrowStatusWrapper status(master()->getStatus());
  try {
    work(status);
    status.dispose();
  } catch (const FbException& e) {
    char text[1024];
    master()->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    status.dispose();
    throw std::runtime_error(text);
  }
}

}  // namespace

PeerCursors::PeerCursors(const std::string& database, const std::string& password, int count) {
  engineCall([&](ThrowStatusWrapper& st) {
    IProvider* provider = master()->getDispatcher();
    for (int i = 0; i < count; ++i) {
      IXpbBuilder* dpb = master()->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
      dpb->insertString(&st, isc_dpb_user_name, "SYSDBA");
      dpb->insertString(&st, isc_dpb_password, password.c_str());
      auto a = std::make_unique<Attachment>();
      a->attachment = provider->attachDatabase(&st, database.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
      dpb->dispose();
      attachments_.push_back(std::move(a));
    }
    provider->release();
  });
}

PeerCursors::~PeerCursors() {
  try {
    close();
  } catch (const std::exception&) {
    // The server may already be gone; nothing more to free here.
  }
}

void PeerCursors::open(const std::string& select) {
  engineCall([&](ThrowStatusWrapper& st) {
    const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_read_committed, isc_tpb_rec_version,
                                 isc_tpb_wait};
    for (auto& a : attachments_) {
      a->transaction = a->attachment->startTransaction(&st, sizeof tpb, tpb);
      a->statement = a->attachment->prepare(&st, a->transaction, 0, select.c_str(), 3,
                                            IStatement::PREPARE_PREFETCH_METADATA);
      a->metadata = a->statement->getOutputMetadata(&st);
      const unsigned count = a->metadata->getCount(&st);
      a->offsets.resize(count);
      a->nulls.resize(count);
      a->types.resize(count);
      for (unsigned i = 0; i < count; ++i) {
        a->offsets[i] = a->metadata->getOffset(&st, i);
        a->nulls[i] = a->metadata->getNullOffset(&st, i);
        // Clearing the low bit drops the nullable flag from the type code, so SQL_BLOB matches
        // nullable and non-null blob columns alike.
        a->types[i] = a->metadata->getType(&st, i) & ~1u;
      }
      a->message.resize(a->metadata->getMessageLength(&st));
      // No row is read here; the cursor stays unread until fetch.
      a->cursor = a->statement->openCursor(&st, a->transaction, nullptr, nullptr, a->metadata, 0);
    }
  });
}

void PeerCursors::fetch(int rows) {
  engineCall([&](ThrowStatusWrapper& st) {
    std::vector<char> segment(32 * 1024);
    std::string text;
    for (auto& a : attachments_) {
      for (int row = 0; row < rows; ++row) {
        // An exhausted cursor stops its attachment early; the other attachments still read their
        // `rows`.
        if (a->cursor->fetchNext(&st, a->message.data()) != IStatus::RESULT_OK) break;
        for (std::size_t i = 0; i < a->types.size(); ++i) {
          // Only blob columns whose null indicator is zero are opened.
          if (a->types[i] != SQL_BLOB || *reinterpret_cast<short*>(&a->message[a->nulls[i]]) != 0) continue;
          ISC_QUAD id;
          std::memcpy(&id, &a->message[a->offsets[i]], sizeof id);
          IBlob* blob = a->attachment->openBlob(&st, a->transaction, &id, 0, nullptr);
          unsigned got = 0;
          text.clear();
          // Segments are appended until the engine reports no data, so `text` receives the whole
          // blob and is then dropped.
          while (blob->getSegment(&st, static_cast<unsigned>(segment.size()), segment.data(), &got) !=
                 IStatus::RESULT_NO_DATA)
            text.append(segment.data(), got);
          blob->close(&st);
        }
      }
    }
  });
}

void PeerCursors::close() {
  engineCall([&](ThrowStatusWrapper& st) {
    for (auto& a : attachments_) {
      if (a->cursor != nullptr) a->cursor->close(&st);
      a->cursor = nullptr;
      if (a->metadata != nullptr) a->metadata->release();
      a->metadata = nullptr;
      if (a->statement != nullptr) a->statement->free(&st);
      a->statement = nullptr;
      // The transaction is committed only after its statement has been freed.
      if (a->transaction != nullptr) a->transaction->commit(&st);
      a->transaction = nullptr;
      if (a->attachment != nullptr) a->attachment->detach(&st);
      a->attachment = nullptr;
    }
    attachments_.clear();
  });
}

}  // namespace ostrel::bench
