#include "tools/setup/FolderAccess.h"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace ostrel::setup {

namespace {

enum Right : unsigned { kRead = 4, kWrite = 2, kSearch = 1 };

std::string failure(const fs::path& path, const char* what) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

// Owns one acl_t.
class Acl {
 public:
  explicit Acl(acl_t acl) : acl_(acl) {}
  ~Acl() {
    if (acl_ != nullptr) acl_free(acl_);
  }
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;
  acl_t get() const { return acl_; }
  acl_t* address() { return &acl_; }

 private:
  acl_t acl_;
};

// Sets the entry of `uid` in `acl` to `rights`, adding it when missing, and
// recomputes the mask.
bool setUserEntry(acl_t* acl, uid_t uid, unsigned rights) {
  acl_entry_t entry = nullptr;
  acl_entry_t found = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(*acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) return false;
    if (tag != ACL_USER) continue;
    void* qualifier = acl_get_qualifier(entry);
    const bool same = qualifier != nullptr && *static_cast<uid_t*>(qualifier) == uid;
    acl_free(qualifier);
    if (same) {
      found = entry;
      break;
    }
  }
  if (found == nullptr) {
    if (acl_create_entry(acl, &found) != 0 || acl_set_tag_type(found, ACL_USER) != 0 ||
        acl_set_qualifier(found, &uid) != 0)
      return false;
  }
  acl_permset_t permset;
  if (acl_get_permset(found, &permset) != 0 || acl_clear_perms(permset) != 0) return false;
  if ((rights & kRead) != 0 && acl_add_perm(permset, ACL_READ) != 0) return false;
  if ((rights & kWrite) != 0 && acl_add_perm(permset, ACL_WRITE) != 0) return false;
  if ((rights & kSearch) != 0 && acl_add_perm(permset, ACL_EXECUTE) != 0) return false;
  return acl_set_permset(found, permset) == 0 && acl_calc_mask(acl) == 0;
}

// Adds the entry of `uid` with `rights` to the access list of `path`, and
// to its default list too when `inherited`.
std::string grant(const fs::path& path, uid_t uid, unsigned rights, bool inherited) {
  Acl access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (access.get() == nullptr) return failure(path, "cannot read the access list of");
  if (!setUserEntry(access.address(), uid, rights)) return failure(path, "cannot make an access entry for");
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, access.get()) != 0)
    return failure(path, "cannot set the access list of");
  if (!inherited) return {};
  // A folder without default entries starts from its access list, so that
  // what is made in it gets the folder's own owner, group and other rights.
  Acl defaults(acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
  if (defaults.get() == nullptr) return failure(path, "cannot read the default list of");
  acl_entry_t first;
  const bool empty = acl_get_entry(defaults.get(), ACL_FIRST_ENTRY, &first) != 1;
  Acl base(empty ? acl_dup(access.get()) : nullptr);
  acl_t* target = empty ? base.address() : defaults.address();
  if (*target == nullptr || !setUserEntry(target, uid, rights))
    return failure(path, "cannot make a default entry for");
  if (acl_set_file(path.c_str(), ACL_TYPE_DEFAULT, *target) != 0)
    return failure(path, "cannot set the default list of");
  return {};
}

std::string grantOne(const fs::path& path, uid_t uid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return failure(path, "cannot read");
  if (S_ISDIR(st.st_mode)) return grant(path, uid, kRead | kWrite | kSearch, true);
  if (S_ISREG(st.st_mode))
    return grant(path, uid, kRead | kWrite | ((st.st_mode & S_IXUSR) != 0 ? kSearch : 0u), false);
  return {};  // links, sockets and the like keep their rights
}

}  // namespace

std::string grantTreeAccess(const fs::path& folder, uid_t uid, const std::vector<fs::path>& except) {
  if (auto err = grantOne(folder, uid); !err.empty()) return err;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (std::find(except.begin(), except.end(), it->path()) != except.end()) continue;
    if (auto err = grantOne(it->path(), uid); !err.empty()) return err;
  }
  if (ec) return "cannot list " + folder.string() + ": " + ec.message();
  return {};
}

std::string grantPassage(const fs::path& folder, uid_t uid) {
  // Keeps rights the user already has there: passage is added, never taken.
  const std::string held = namedUserRights(folder, uid);
  unsigned rights = kSearch;
  if (held[0] == 'r') rights |= kRead;
  if (held[1] == 'w') rights |= kWrite;
  return grant(folder, uid, rights, false);
}

std::string grantDatabaseHostAccess(const ProgramFolderPaths& paths, uid_t uid) {
  if (auto err = grantPassage(paths.root, uid); !err.empty()) return err;
  const std::vector<fs::path> ownDatabases = {paths.servlogDb(), paths.usersDb(), paths.weblogDb()};
  for (const fs::path& folder : {paths.dbDir, paths.backupDir, paths.restoreDir, paths.dataRoot}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return "cannot create " + folder.string() + ": " + ec.message();
    if (auto err = grantTreeAccess(folder, uid, ownDatabases); !err.empty()) return err;
  }
  return {};
}

std::string namedUserRights(const fs::path& path, uid_t uid) {
  std::string rights = "---";
  Acl access(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (access.get() == nullptr) return rights;
  acl_permset_t mask = nullptr;
  acl_permset_t user = nullptr;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(access.get(), which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0) continue;
    if (tag == ACL_MASK) acl_get_permset(entry, &mask);
    if (tag != ACL_USER) continue;
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier != nullptr && *static_cast<uid_t*>(qualifier) == uid) acl_get_permset(entry, &user);
    acl_free(qualifier);
  }
  if (user == nullptr) return rights;
  const acl_perm_t perms[] = {ACL_READ, ACL_WRITE, ACL_EXECUTE};
  const char letters[] = "rwx";
  for (int i = 0; i < 3; ++i)
    if (acl_get_perm(user, perms[i]) == 1 && (mask == nullptr || acl_get_perm(mask, perms[i]) == 1))
      rights[i] = letters[i];
  return rights;
}

}  // namespace ostrel::setup
