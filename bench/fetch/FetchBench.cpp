// Fetch speed of a dataset and provider against a bare client-library
// fetch of the same rows.
//
// Creates a temporary database with a LIBRARY-like table of 100,000 rows
// (VARCHARs, integers, a date and a text blob), then alternates the two
// fetches several times and prints each pair and the median ratio
// (ours / bare). Both read every column, blobs included.

#include <firebird/Interface.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/db/DataSetProvider.h"
#include "platform/db/DatabaseFile.h"
#include "platform/db/FirebirdRoot.h"
#include "platform/db/SqlConnection.h"
#include "platform/db/SqlDataSet.h"

namespace fs = std::filesystem;
using namespace ostrel::db;

namespace {

constexpr int kRows = 100000;
constexpr int kRounds = 7;
constexpr const char* kSelect =
    "SELECT IDNO, TITLE, AUTHOR, ISBN, BARCODE, COPIES, ADDED, NOTES FROM LIBRARY";

void fillLibrary(SqlConnection& conn) {
  conn.executeDirect(
      "CREATE TABLE LIBRARY (IDNO INTEGER NOT NULL PRIMARY KEY, TITLE VARCHAR(120),"
      " AUTHOR VARCHAR(80), ISBN VARCHAR(20), BARCODE VARCHAR(20), COPIES INTEGER,"
      " ADDED DATE, NOTES BLOB SUB_TYPE TEXT)");
  // One block on the server side fills the table quickly.
  conn.executeDirect(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN"
      " WHILE (I <= " + std::to_string(kRows) + ") DO BEGIN"
      "  INSERT INTO LIBRARY VALUES (:I, 'Title of the book number ' || :I,"
      "   'Author ' || MOD(:I, 977), '978-3-16-' || LPAD(:I, 6, '0'), 'BC' || :I, MOD(:I, 5),"
      "   DATEADD(MOD(:I, 3650) DAY TO DATE '2010-01-01'),"
      "   'Notes on item ' || :I || ': a short description of its condition.');"
      "  I = I + 1; END END");
}

// The bare fetch: one result set, one message buffer, blobs read into a
// reused buffer; values land in plain structures and are summed so that
// nothing is optimised away.
std::size_t bareFetch(const std::string& database) {
  using namespace Firebird;
  IMaster* master = fb_get_master_interface();
  ThrowStatusWrapper st(master->getStatus());
  IProvider* prov = master->getDispatcher();
  IUtil* util = master->getUtilInterface();
  IXpbBuilder* dpb = util->getXpbBuilder(&st, IXpbBuilder::DPB, nullptr, 0);
  dpb->insertString(&st, isc_dpb_user_name, "SYSDBA");
  dpb->insertString(&st, isc_dpb_lc_ctype, "UTF8");
  IAttachment* att = prov->attachDatabase(&st, database.c_str(), dpb->getBufferLength(&st), dpb->getBuffer(&st));
  dpb->dispose();
  const unsigned char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                               isc_tpb_wait};
  ITransaction* tra = att->startTransaction(&st, sizeof tpb, tpb);
  IStatement* stmt = att->prepare(&st, tra, 0, kSelect, 3, IStatement::PREPARE_PREFETCH_METADATA);
  IMessageMetadata* meta = stmt->getOutputMetadata(&st);
  const unsigned count = meta->getCount(&st);
  std::vector<unsigned> offsets(count), nulls(count), types(count);
  for (unsigned i = 0; i < count; ++i) {
    offsets[i] = meta->getOffset(&st, i);
    nulls[i] = meta->getNullOffset(&st, i);
    types[i] = meta->getType(&st, i) & ~1u;
  }
  std::vector<unsigned char> msg(meta->getMessageLength(&st));
  std::vector<char> blobBuf(64 * 1024 - 1);
  IResultSet* rs = stmt->openCursor(&st, tra, nullptr, nullptr, meta, 0);
  std::size_t total = 0;
  std::string text;
  while (rs->fetchNext(&st, msg.data()) == IStatus::RESULT_OK) {
    for (unsigned i = 0; i < count; ++i) {
      if (*reinterpret_cast<short*>(&msg[nulls[i]])) continue;
      const unsigned char* p = &msg[offsets[i]];
      switch (types[i]) {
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
          util->decodeDate(d, &y, &m, &day);
          total += day;
          break;
        }
        case SQL_BLOB: {
          ISC_QUAD id;
          std::memcpy(&id, p, sizeof id);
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
  rs->close(&st);
  meta->release();
  stmt->free(&st);
  tra->commit(&st);
  att->detach(&st);
  st.dispose();
  return total;
}

// Ours: a fresh connection, dataset and provider, as a session's first
// fetch would run.
std::size_t ourFetch(const ParamList& params) {
  SqlConnection conn("db.fdb");
  conn.setParams(params);
  SqlDataSet ds(&conn);
  ds.setCommandText(kSelect);
  DataSetProvider provider(&ds, "DataSetProvider1");
  const DataPacket packet = provider.getData();
  return packet.rows.size();
}

double seconds(auto&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  const fs::path work = fs::temp_directory_path() / ("ostrel-bench-fetch-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (const char* fbEnv = std::getenv("FIREBIRD"); fbEnv == nullptr || *fbEnv == '\0') {
    if (auto err = createFirebirdRoot(work / "firebird"); !err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    useFirebirdRoot(work / "firebird");
  }
  const std::string database = (work / "bench.fdb").string();
  int rc = 0;
  try {
    createDatabase(NewDatabase{database});
    const ParamList params{{"Database", database}, {"User_Name", "SYSDBA"}, {"ServerCharSet", "UTF8"}};
    {
      SqlConnection conn;
      conn.setParams(params);
      fillLibrary(conn);
    }
    std::printf("rows: %d\n", kRows);
    // One untimed pass of each warms the page cache.
    bareFetch(database);
    ourFetch(params);

    std::vector<double> ratios;
    for (int round = 1; round <= kRounds; ++round) {
      std::size_t ours = 0, bare = 0;
      const double tOurs = seconds([&] { ours = ourFetch(params); });
      const double tBare = seconds([&] { bare = bareFetch(database); });
      if (ours != static_cast<std::size_t>(kRows) || bare == 0) {
        std::fprintf(stderr, "fetch returned %zu rows\n", ours);
        rc = 1;
        break;
      }
      ratios.push_back(tOurs / tBare);
      std::printf("round %d: ours %.3f s, bare %.3f s, ratio %.2f\n", round, tOurs, tBare, ratios.back());
    }
    if (!ratios.empty()) {
      std::sort(ratios.begin(), ratios.end());
      std::printf("median ratio (ours / bare): %.2f\n", ratios[ratios.size() / 2]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fetch: %s\n", e.what());
    rc = 1;
  } catch (const Firebird::FbException& e) {
    char text[1024];
    Firebird::fb_get_master_interface()->getUtilInterface()->formatStatus(text, sizeof text, e.getStatus());
    std::fprintf(stderr, "bench_fetch: %s\n", text);
    rc = 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return rc;
}
