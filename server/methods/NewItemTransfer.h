#pragma once
// Moves one row of LIBRARY_NEW into the catalogue: finds the item of
// LIBRARY it belongs to (same title and ISBN) or creates one, adds the
// row's copy to LIB_COPIES, and gives a generated barcode to every copy of
// the item that has none.
//
// The whole transfer is one transaction: it is written completely or not
// at all. Every value goes into the statements as a bound parameter; the
// column names a client gives are accepted only when they name a column
// of the table, and are then quoted as identifiers. Transfers of one
// library take turns through a row lock the database holds for the whole
// transaction (the OPTIONS row), so that concurrent transfers, in this
// process or in another server process on the same library, neither create
// the same item twice nor hand out the same barcode.

#include <cstdint>
#include <string>

#include "platform/db/SqlConnection.h"

namespace ostrel::methods {

struct TransferRequest {
  std::int32_t id = 0;         // ID of the LIBRARY_NEW row
  std::string ibcFldName;      // barcode column, in LIBRARY_NEW and LIB_COPIES
  std::int32_t addCopyMode = 0;  // 1: always a new item; 2: only when none matches; else add to the match
  std::string isbnF;           // ISBN column, in LIBRARY_NEW and LIBRARY
  std::string titleF;          // title column, in LIBRARY_NEW and LIBRARY
  std::string ibcPrefix;       // prefix of generated barcodes
  std::int32_t ibcLength = 0;  // digits of their number part
  bool ibcIsSuffix = false;    // append "-" and three random digits
};

struct TransferCounts {
  int newItems = 0;
  int newCopies = 0;
  int newBarcodes = 0;
};

struct TransferResult {
  bool written = false;  // the copy (with its item and barcodes) was written
  TransferCounts counts;  // what was written; all 0 when nothing was
};

// Runs the transfer on `connection` (the selected library). Not written,
// with nothing changed: the library's transfer lock not had within 30
// seconds; no such LIBRARY_NEW row; a match while
// addCopyMode is 2; a value the database refuses; a barcode that cannot be
// made (too long for its column, or every candidate taken). Throws DbError
// for a column name that names no column, a table without a column the
// transfer needs, or a database that cannot be read.
TransferResult transferNewItem(db::SqlConnection& connection, const TransferRequest& request);

}  // namespace ostrel::methods
