#include "platform/db/DatabaseCopy.h"

#include <firebird/Interface.h>
#include <ibase.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace ostrel::db {

namespace {

using Firebird::FbException;
using Firebird::IXpbBuilder;
using Firebird::ThrowStatusWrapper;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames `from` to `to` unless `to` exists; 0 or the errno. Where the
// file system cannot rename that way, a hard link does the same.
int moveInNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A name beside `target` that no one else picks: hidden, with a random part.
std::string sideName(const std::string& target, const char* suffix) {
  std::random_device random;
  char tag[17];
  std::snprintf(tag, sizeof tag, "%08x%08x", random(), random());
  return folderOf(target) + "." + nameOf(target) + "." + tag + suffix;
}

// Owns a builder or service handle of the client library.
template <class T>
struct Handle {
  T* p = nullptr;
  ~Handle() {
    if (p == nullptr) return;
    if constexpr (requires { p->release(); }) {
      p->release();
    } else {
      p->dispose();
    }
  }
  T* operator->() const { return p; }
};

std::string statusText(Firebird::IMaster* master, Firebird::IStatus* status) {
  char text[2048];
  master->getUtilInterface()->formatStatus(text, sizeof text, status);
  return text;
}

// Runs one backup or restore action on the service manager and waits for
// it to end by reading its verbose output to the end; a failure of the
// action is thrown by the read that follows it.
void runServiceAction(Firebird::IMaster* master, ThrowStatusWrapper* st, const ServiceLogin& login,
                      unsigned char action, const std::string& database, const std::string& backupFile) {
  Firebird::IUtil* util = master->getUtilInterface();
  Handle<IXpbBuilder> attach{util->getXpbBuilder(st, IXpbBuilder::SPB_ATTACH, nullptr, 0)};
  attach->insertString(st, isc_spb_user_name, login.user.c_str());
  if (!login.password.empty()) attach->insertString(st, isc_spb_password, login.password.c_str());
  // The paths the service is given are UTF-8; without this tag it reads
  // them in the process's locale and refuses any name beyond ASCII.
  attach->insertTag(st, isc_spb_utf8_filename);
  const std::string serviceName = login.host.empty() ? "service_mgr" : login.host + ":service_mgr";
  Handle<Firebird::IService> service{master->getDispatcher()->attachServiceManager(
      st, serviceName.c_str(), attach->getBufferLength(st), attach->getBuffer(st))};

  Handle<IXpbBuilder> start{util->getXpbBuilder(st, IXpbBuilder::SPB_START, nullptr, 0)};
  start->insertTag(st, action);
  start->insertString(st, isc_spb_dbname, database.c_str());
  start->insertString(st, isc_spb_bkp_file, backupFile.c_str());
  start->insertTag(st, isc_spb_verbose);
  // The backup reads the source, whose triggers may be a stranger's; the
  // restore makes a new database and runs none.
  if (action == isc_action_svc_restore) start->insertInt(st, isc_spb_options, isc_spb_res_create);
  else if (login.noDbTriggers) start->insertInt(st, isc_spb_options, isc_spb_bkp_no_triggers);
  service->start(st, start->getBufferLength(st), start->getBuffer(st));

  const unsigned char items[] = {isc_info_svc_line};
  unsigned char reply[4096];
  for (;;) {
    service->query(st, 0, nullptr, sizeof items, items, sizeof reply, reply);
    if (reply[0] != isc_info_svc_line) break;
    if (isc_vax_integer(reinterpret_cast<const char*>(reply + 1), 2) == 0) break;  // the action ended
  }
  service->detach(st);
  service.p = nullptr;
}

}  // namespace

CopyResult copyDatabase(const ServiceLogin& login, const std::string& source, const std::string& target) {
  if (source.empty() || source.front() != '/' || target.empty() || target.front() != '/')
    return {EINVAL, "database paths must be absolute"};
  if (exists(target)) return {EEXIST, target + " exists already"};
  if (login.host.empty() && !exists(source)) return {ENOENT, source + " does not exist"};

  const std::string backupFile = sideName(target, ".fbk");
  const std::string restored = sideName(target, ".part");
  Firebird::IMaster* master = Firebird::fb_get_master_interface();
  ThrowStatusWrapper status(master->getStatus());
  CopyResult result;
  try {
    runServiceAction(master, &status, login, isc_action_svc_backup, source, backupFile);
    runServiceAction(master, &status, login, isc_action_svc_restore, restored, backupFile);
    if (const int error = moveInNoReplace(restored, target); error != 0)
      result = {error == EEXIST ? EEXIST : EIO, "cannot create " + target + ": " + std::strerror(error)};
  } catch (const FbException& e) {
    result = {EIO, statusText(master, e.getStatus())};
  }
  status.dispose();
  ::unlink(backupFile.c_str());
  ::unlink(restored.c_str());
  return result;
}

}  // namespace ostrel::db
