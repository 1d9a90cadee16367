#pragma once
// The disk space that client work takes, held to two limits so that the
// disk is shared fairly between accounts and a full disk ends nothing:
//
// - a quota per account on what its folders hold: the database folder
//   (its libraries; the server's own session log, accounts and web log
//   databases are not counted), the data folders of its libraries with
//   everything uploaded into them, and its backup and restore folders;
//   with the sort files its database engine holds at the moment (no file
//   of the engine may pass the quota: EngineLimits::fileSizeLimit);
// - a reserve of free space on each file system, which client work never
//   takes: the session log, the library databases and the database engine
//   keep room to write when uploads and backups have used up the rest.
//
// Client SQL that makes an account's databases grow is held to both as
// well: see writeRefusalFor.
//
// Both are options of ostrel.ini (AccountQuotaMB, 0 for no quota;
// DiskReserveMB), read at start-up.
//
// What an account's folders hold is measured by walking them, at most
// once every few seconds; in between, the space that work of the account
// claims is added, so sessions of one account writing at once cannot pass
// the quota together.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "server/core/AccountContext.h"

namespace ostrel::methods {

inline constexpr std::uint64_t kDefaultAccountQuotaMiB = 20 * 1024;
inline constexpr std::uint64_t kDefaultDiskReserveMiB = 256;

struct DiskLimits {
  std::uint64_t accountQuotaBytes = kDefaultAccountQuotaMiB << 20;  // 0: no quota
  std::uint64_t reserveBytes = kDefaultDiskReserveMiB << 20;
};
DiskLimits diskLimits();
void setDiskLimits(const DiskLimits& limits);
// The start values, and no usage measured (for tests and restarts).
void resetDiskSpace();

// The refusal of work for want of space; what() says what is short, in
// words for the client.
class DiskSpaceRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of the refusal when the file system itself reports that it is
// full (ENOSPC, EDQUOT) in the middle of the work.
std::string diskFullText();

// The bytes of the files in the folders of the account with `folders`,
// walked now.
std::uint64_t measureAccountUsage(const Folders& folders);

// Space for one piece of work of an account that writes into `folder`.
class SpaceClaim {
 public:
  SpaceClaim(const Folders& account, std::string folder);
  // What a kept claim took counts for the account until its folders are
  // measured again; what any other claim took is given back.
  ~SpaceClaim();
  SpaceClaim(const SpaceClaim&) = delete;
  SpaceClaim& operator=(const SpaceClaim&) = delete;

  // Throws DiskSpaceRefused when `bytes` more would pass the account's
  // quota or leave less than the reserve free on the folder's file system.
  void check(std::uint64_t bytes) const;
  // check(bytes), then counts them for the account.
  void take(std::uint64_t bytes);
  // The work is done and what it wrote stays.
  void keep() { kept_ = true; }

 private:
  std::string usageKey_;
  Folders account_;
  std::string folder_;
  std::uint64_t taken_ = 0;
  bool kept_ = false;
};

// Why the databases of the account with `folders` take no writes now, or
// empty when they do: its files (its databases with them) have reached its
// quota, or the file system of its database folder has no more free than
// the reserve. Measured at most every few seconds (see above), so a client
// may write a little past either before its writes are refused; the
// reserve is there for that too.
std::string writeRefusalFor(const Folders& folders);

// The refusal check() would throw for `bytes` more, or empty, for work
// that reports rather than throws.
std::string spaceProblem(const Folders& account, const std::string& folder, std::uint64_t bytes);

}  // namespace ostrel::methods
