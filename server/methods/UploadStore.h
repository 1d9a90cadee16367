#pragma once
// Putting an uploaded stream into place so that nobody ever sees it half
// written: the bytes go to a file without a name in the target's folder,
// which gets the target's name only once every byte is on disk. A failed
// upload leaves the previous content of the target whole.

#include <string>

#include "platform/rpc/Streams.h"
#include "server/core/AccountContext.h"

namespace ostrel::methods {

enum class UploadMode {
  Replace,    // an existing target is replaced (its owner and permission bits
              // kept); a read-only target is not
  CreateNew,  // fails when the target exists; of two uploads of one new
              // name, exactly one wins
};

// Copies `data` from its current position to its end into `target` (a
// resolved path whose folder exists), for a session of the account with
// `account`'s folders. False on any failure: the folder is missing or not
// writable, reading `data` or writing fails, or (CreateNew) the target
// exists. Throws DiskSpaceRefused (DiskSpace.h) when the account's quota
// or the disk's reserve cannot take the bytes, or the disk is full; a
// stream of known size is refused before anything is written. Nothing is
// left behind on any failure.
bool storeUpload(const std::string& target, rpc::ByteSource& data, UploadMode mode, const Folders& account);

// Whether `fileName` is the name of a file the server is still writing:
// an upload's file between getting its bytes and taking the target's
// name, or a bundle being built (kBundleTempPrefix). Folder walks and
// downloads skip such names; one a killed server left stays hidden.
bool isUploadTempName(const std::string& fileName);

// Whether `fileName` (a bare name) is one that the server reads as its own
// configuration or runs, in a library's data folder, rather than a file of
// the client's: every ".ini" name except the four definition catalogues
// ("reports.ini", "labels.ini", "custview.ini", "stat.ini", which clients
// keep there on purpose), since a library's connection file is its stem
// plus ".ini" for any stem, and "blank.ini" and "servlog.ini" lie there
// too; and the backup and restore scripts the server writes and runs.
// Compared without regard to case. The file upload methods refuse these
// names.
bool isServerOwnedFileName(const std::string& fileName);

// The start of the name of a bundle archive while it is built.
inline constexpr const char kBundleTempPrefix[] = ".ostrel-bundle-";

}  // namespace ostrel::methods
