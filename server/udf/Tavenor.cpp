// The external function module "tavenor" (libtavenor.so): two functions
// that the database server runs for the library server when the database
// folder lies on the database host and cannot be reached as files.
//
//   DECLARE EXTERNAL FUNCTION F_CREATEDB CSTRING(128), CSTRING(128)
//     RETURNS INTEGER BY VALUE ENTRY_POINT 'CreateDb' MODULE_NAME 'tavenor';
//   DECLARE EXTERNAL FUNCTION F_DROPDB CSTRING(128), CSTRING(128)
//     RETURNS INTEGER BY VALUE ENTRY_POINT 'DropDb' MODULE_NAME 'tavenor';
//
// Both take the database folder as the database host sees it and a library
// file name, and return 0 on success or an errno value: EINVAL for a folder
// that is not absolute or a name that is not a bare ".fdb" name, EEXIST for
// a database that exists already, ENOENT for one that does not, EPERM for a
// database that is not a further library, EBUSY for one still in use, EIO
// when the engine failed.
//
// CreateDb makes the library as the library server's own way does: a
// consistent copy of "blank.fdb" of that folder, made by a backup and
// restore even while others write to "blank.fdb". DropDb drops the
// database through the engine, which refuses while anyone is attached.
//
// The module runs inside the engine, in the middle of the statement that
// called it; its own database work runs on a thread of its own, so that it
// never re-enters the engine on the calling statement's thread.

#include <firebird/Interface.h>
#include <ibase.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/db/DatabaseCopy.h"
#include "server/methods/LibraryFileName.h"

#define TAVENOR_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder with a trailing '/', or empty when it is not absolute.
std::string checkedFolder(const char* folder) {
  if (folder == nullptr || folder[0] != '/') return {};
  std::string text = folder;
  if (text.back() != '/') text += '/';
  return text;
}

bool checkedName(const char* name) { return name != nullptr && ostrel::methods::isLibraryFileName(name); }

// Runs `work` on a thread of its own and returns its result.
template <class Work>
int onOwnThread(Work work) {
  int result = EIO;
  try {
    std::thread([&] { result = work(); }).join();
  } catch (...) {
    return EIO;
  }
  return result;
}

int dropDatabase(const std::string& database) {
  Firebird::IMaster* master = Firebird::fb_get_master_interface();
  Firebird::ThrowStatusWrapper status(master->getStatus());
  int result = 0;
  try {
    Firebird::IXpbBuilder* dpb =
        master->getUtilInterface()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0);
    dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
    Firebird::IAttachment* attachment = nullptr;
    try {
      attachment = master->getDispatcher()->attachDatabase(&status, database.c_str(), dpb->getBufferLength(&status),
                                                           dpb->getBuffer(&status));
    } catch (...) {
      dpb->dispose();
      throw;
    }
    dpb->dispose();
    try {
      attachment->dropDatabase(&status);  // releases the attachment on success
    } catch (...) {
      attachment->detach(&status);
      throw;
    }
  } catch (const Firebird::FbException&) {
    result = exists(database) ? EBUSY : 0;
  }
  status.dispose();
  return result;
}

}  // namespace

TAVENOR_ENTRY int CreateDb(const char* folder, const char* name) {
  const std::string dir = checkedFolder(folder);
  if (dir.empty() || !checkedName(name)) return EINVAL;
  const std::string target = dir + name;
  if (exists(target)) return EEXIST;
  const std::string source = dir + "blank.fdb";
  if (!exists(source)) return ENOENT;
  return onOwnThread([&] { return ostrel::db::copyDatabase({}, source, target).error; });
}

TAVENOR_ENTRY int DropDb(const char* folder, const char* name) {
  const std::string dir = checkedFolder(folder);
  if (dir.empty() || !checkedName(name)) return EINVAL;
  if (ostrel::methods::isProtectedDatabaseName(name)) return EPERM;
  const std::string database = dir + name;
  if (!exists(database)) return ENOENT;
  return onOwnThread([&] { return dropDatabase(database); });
}
