// Shared parts of the fetch benchmarks.

#include "bench/common/LibraryRows.h"

#include <firebird/Interface.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/db/FirebirdRoot.h"
#include "tools/setup/ProgramFolderBuilder.h"

namespace fs = std::filesystem;

namespace ostrel::bench {

using db::SqlConnection;

// Each row's values derive from I. For example, I = 1000 gives AUTHOR 'Author 23' (1000 mod 977),
// PUBLISHER 'Publisher 24' (1000 mod 61), PUB_YEAR 1970 (1950 + 1000 mod 70 = 1950 + 20), PAGES
// 300 (100 + 1000 mod 400) and ISBN '978-3-16-001000'.
void fillLibrary(SqlConnection& conn) {
  // One block on the server side fills the table quickly; IDNO 0 lets the
  // table's trigger number the rows.
  conn.executeDirect(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN"
      " WHILE (I <= " + std::to_string(kRows) + ") DO BEGIN"
      "  INSERT INTO LIBRARY (IDNO, TITLE, AUTHOR, ISBN, PUBLISHER, PUB_YEAR, PAGES, DATE_ADDED, SUMMARY)"
      "   VALUES (0, 'Title of the book number ' || :I, 'Author ' || MOD(:I, 977),"
      "   '978-3-16-' || LPAD(:I, 6, '0'), 'Publisher ' || MOD(:I, 61), 1950 + MOD(:I, 70), 100 + MOD(:I, 400),"
      "   DATEADD(MOD(:I, 3650) DAY TO DATE '2010-01-01'),"
      "   'Notes on item ' || :I || ': a short description of its condition.');"
      "  I = I + 1; END END");
}

// The bare fetch: one result set, one message buffer, blobs read into a
// reused buffer; values land in plain structures and are summed so that
// nothing is optimised away.
static std::size_t bareFetchOrThrow(const std::string& database, const FetchOptions& options) {
  using namespace Firebird;
  IMaster* master = fb_get_master_interface();
  // ThrowStatusWrapper turns every failing call below into an FbException, which bareFetch
  // converts to std::runtime_error.
  ThrowStatusWrapper st(master->getStatus());
  IProvider* prov = master->getDispatcher();
  IUtil* util = master->getUtilInterface();
  // The DPB always carries the user, and carries the password and config only when they are set.
  // It is disposed as soon as the attach has read it.
  IXpbBuilder* dpb = util->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&st, isc_dpb_user_name, options.user.c_str());
  if (!options.password.empty()) dpb->insertString(&st, isc_dpb_password, options.password.c_str());
  if (!options.config.empty()) dpb->insertString(&st, isc_dpb_config, options.config.c_str());
  IAttachment* att = prov->attachDatabase(&st, database.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
  dpb->dispose();
  const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                               isc_tpb_wait};
  ITransaction* tra = att->startTransaction(&st, sizeof tpb, tpb);
  // The 3 is the SQL dialect. PREPARE_PREFETCH_METADATA asks for the output metadata along with
  // the prepare.
  IStatement* stmt = att->prepare(&st, tra, 0, options.select.c_str(), 3, IStatement::PREPARE_PREFETCH_METADATA);
  IMessageMetadata* meta = stmt->getOutputMetadata(&st);
  const unsigned count = meta->getCount(&st);
  std::vector<unsigned> offsets(count), nulls(count), types(count);
  // Offsets and types are read once, so the row loop only indexes the message buffer.
  for (unsigned i = 0; i < count; ++i) {
    offsets[i] = meta->getOffset(&st, i);
    nulls[i] = meta->getNullOffset(&st, i);
    // Clearing bit 0 drops the nullable flag, so a nullable VARCHAR and a non-nullable one reach
    // the same case.
    types[i] = meta->getType(&st, i) & ~1u;
  }
  // One buffer of the message length is reused for every row, and fetchNext overwrites it in
  // place.
  std::vector<unsigned char> msg(meta->getMessageLength(&st));
  std::vector<char> blobBuf(options.blobSegment);
  IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
  std::size_t total = 0;
  std::string text;
  while (rs->fetchNext(&st, msg.data()) == IStatus::RESULT_OK) {
    for (unsigned i = 0; i < count; ++i) {
      // The null indicator is a short at its own offset. A non-zero value means NULL, and that
      // column adds nothing to the checksum.
      if (*reinterpret_cast<short*>(&msg[nulls[i]])) continue;
      const unsigned char* p = &msg[offsets[i]];
      switch (types[i]) {
        // A VARCHAR is a 2-byte length followed by its bytes. For example, 'Title of the book
        // number 7' adds 26.
        case SQL_VARYING: {
          unsigned short n;
          std::memcpy(&n, p, 2);
          text.assign(reinterpret_cast<const char*>(p + 2), n);
          total += text.size();
          break;
        }
        case SQL_LONG: {
          int v;
          std::memcpy(&v, p, 4);
          total += static_cast<unsigned>(v);
          break;
        }
        case SQL_TYPE_DATE: {
          ISC_DATE d;
          std::memcpy(&d, p, 4);
          unsigned y, m, day;
          // Only the day of the month is summed, but the whole date is decoded each time.
          util->decodeDate(d, &y, &m, &day);
          total += day;
          break;
        }
        case SQL_BLOB: {
          ISC_QUAD id;
          std::memcpy(&id, p, sizeof id);
          // Each blob is opened and closed within the row's transaction. Segments of up to
          // blobBuf.size() bytes are appended until RESULT_NO_DATA, so the full SUMMARY length is
          // counted.
          IBlob* blob = att->openBlob(&st, tra, &id, 0, nullptr);
          text.clear();
          unsigned got = 0;
          while (blob->getSegment(&st, static_cast<unsigned>(blobBuf.size()), blobBuf.data(), &got) !=
                 IStatus::RESULT_NO_DATA)
            text.append(blobBuf.data(), got);
          blob->close(&st);
          total += text.size();
          break;
        }
      }
    }
  }
  // The transaction commits before beforeDetach runs, so the callback sees the attachment still
  // open but with no transaction.
  rs->close(&st);
  meta->release();
  stmt->free(&st);
  tra->commit(&st);
  if (options.beforeDetach) options.beforeDetach();
  att->detach(&st);
  st.dispose();
  return total;
}

static std::string statusText(const Firebird::FbException& e) {
  char text[1024];
  // formatStatus writes at most the buffer's 1024 bytes, so a longer message is cut short.
  Firebird::fb_get_master_interface()->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
  return text;
}

// Uses the default options: SYSDBA, no password, kSelect and 32 KB segments.
std::size_t bareFetch(const std::string& database) { return bareFetch(database, FetchOptions{}); }

void bareAttachDetach(const std::string& database, const FetchOptions& options) {
  using namespace Firebird;
  IMaster* master = fb_get_master_interface();
  ThrowStatusWrapper st(master->getStatus());
  // Any FbException from building the DPB, attaching or detaching is rethrown as
  // std::runtime_error carrying the engine's text.
  try {
    IXpbBuilder* dpb = master->getUtilInterface()->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&st, isc_dpb_user_name, options.user.c_str());
    if (!options.password.empty()) dpb->insertString(&st, isc_dpb_password, options.password.c_str());
    if (!options.config.empty()) dpb->insertString(&st, isc_dpb_config, options.config.c_str());
    IProvider* provider = master->getDispatcher();
    IAttachment* att = nullptr;
    try {
      att = provider->attachDatabase(&st, database.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
    } catch (...) {
      dpb->dispose();
      provider->release();
      throw;
    }
    dpb->dispose();
    provider->release();
    att->detach(&st);
    st.dispose();
  } catch (const FbException& e) {
    const std::string text = statusText(e);
    st.dispose();
    throw std::runtime_error(text);
  }
}

std::size_t bareFetch(const std::string& database, const FetchOptions& options) {
  try {
    return bareFetchOrThrow(database, options);
  } catch (const Firebird::FbException& e) {
    throw std::runtime_error(statusText(e));
  }
}

LibraryBench::LibraryBench(const char* name)
    : work_(fs::temp_directory_path() / (std::string("ostrel-bench-") + name + "-" + std::to_string(::getpid()))) {
  fs::create_directories(work_);
  // When FIREBIRD is unset or empty, a private Firebird root is created in the work folder and
  // used. Otherwise the environment's root is left as it is.
  if (const char* fbEnv = std::getenv("FIREBIRD"); fbEnv == nullptr || *fbEnv == '\0') {
    if (auto err = db::createFirebirdRoot(work_ / "firebird"); !err.empty()) throw std::runtime_error(err);
    db::useFirebirdRoot(work_ / "firebird");
  }
  const auto built = setup::buildProgramFolder(work_ / "prog");
  appDir_ = built.paths.dir();
  database_ = built.paths.libraryDb().string();
  SqlConnection conn;
  conn.setParams({{"Database", database_}, {"User_Name", "SYSDBA"}});
  // The rows go into the library database that the program folder builder just created.
  fillLibrary(conn);
}

LibraryBench::~LibraryBench() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(work_, ec);
}

}  // namespace ostrel::bench
