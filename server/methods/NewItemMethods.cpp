// New-item transfer: one row of LIBRARY_NEW into the catalogue per call,
// with running counts of new items, copies and generated barcodes.

#include <mutex>

#include "server/methods/NamedLocks.h"
#include "server/methods/NewItemTransfer.h"
#include "server/methods/ServerMethodsUnit1.h"

namespace ostrel::methods {

namespace {

// One transfer at a time per library database in this process, so that
// its sessions queue here rather than in the database's lock manager; the
// transfer's own row lock makes processes take turns.
NamedLocks& transferLocks() {
  static NamedLocks locks;
  return locks;
}

}  // namespace

bool TServerMethods1::ExecMoveNewItem(int& newItemCnt, int& newCopyCnt, int& newBarCodeCnt, int id,
                                      const std::string& ibcFldName, int addCopyMode, const std::string& isbnF,
                                      const std::string& titleF, const std::string& /*modelF*/,
                                      const std::string& /*modelnrF*/, const std::string& ibcPrefix, int ibcLength,
                                      bool ibcIsSuffix) {
  if (IsTavenorHosted) SQLConnectionLocal.close();
  SQLConnectionLocal.open();
  const std::string database = lockNameOfPath(SQLConnectionLocal.params().value("Database"));

  TransferRequest request;
  request.id = id;
  request.ibcFldName = ibcFldName;
  request.addCopyMode = addCopyMode;
  request.isbnF = isbnF;
  request.titleF = titleF;
  request.ibcPrefix = ibcPrefix;
  request.ibcLength = ibcLength;
  request.ibcIsSuffix = ibcIsSuffix;

  std::lock_guard lock(transferLocks().lockFor(database));
  const TransferResult result = transferNewItem(SQLConnectionLocal, request);
  newItemCnt += result.counts.newItems;
  newCopyCnt += result.counts.newCopies;
  newBarCodeCnt += result.counts.newBarcodes;
  return result.written;
}

}  // namespace ostrel::methods
