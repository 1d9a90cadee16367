#pragma once
// The hand-over of backup and restore requests from the remote methods to
// the container's runner: the request file of the program folder, the
// names a request may carry, and the result logs the requester waits for.
//
// Request file "ostrel_br.ini" (CR LF lines): one section per request
// target, each holding the flags "Backup", "Restore" and "DataRestore"
// ("y" asks for the work, the runner writes "n" when it has ended) and
// "RestoreFrom" (the bare name of the backup to restore; empty for the
// newest). A section names the target, prefixed by the account for a
// hosted account's request:
//
//   [db3.fdb]        database file db3.fdb of the main library's folder
//   [data]           the data folder of the main library's selected library
//   [acme/db3.fdb]   database file db3.fdb of hosted account "acme"
//   [acme/data]      the data folder of acme's selected library
//
// Section names compare exactly (file names and account ids that differ by
// case are different things on Linux); keys ignore case.
//
// Several server processes may share one program folder, and so one
// request file. Every change of the file reads it afresh and replaces it
// whole while holding the lock file "ostrel_br.lock" beside it, which all
// processes honour: requests and runners of any process never undo one
// another's changes, and a reader sees one whole version of the file.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::methods {

inline constexpr const char* kRequestKeyBackup = "Backup";
inline constexpr const char* kRequestKeyRestore = "Restore";
inline constexpr const char* kRequestKeyDataRestore = "DataRestore";
inline constexpr const char* kRequestKeyRestoreFrom = "RestoreFrom";
// Written with each request beside the keys above, so that the runner acts
// on what was asked whatever is selected when it gets to the request:
// "Library" (data section only): the database file name of the library
// whose data folder is restored; "ReportTo": the database file name of the
// library in whose data folder the requester awaits the result log. A
// section without "Library" is for the library it names; without
// "ReportTo" the result log goes to the data folder of the library worked
// on.
inline constexpr const char* kRequestKeyLibrary = "Library";
inline constexpr const char* kRequestKeyReportTo = "ReportTo";
inline constexpr const char* kRequestFlagOn = "y";
inline constexpr const char* kRequestFlagDone = "n";
inline constexpr const char* kDataRequestSection = "data";

// The folder of the database folder where a restored database waits until
// it can replace the live one (under its own file name; while the backup
// tool still writes it, under that name with ".part").
inline constexpr const char* kRestoreWaitFolder = "tmp/";

// Result logs in the data folder of the account's selected library.
inline constexpr const char* kLastBackupLogName = "last_backup.log";
inline constexpr const char* kLastRestoreLogName = "last_restore.log";

// Whose request a section holds, and for what.
struct RequestTarget {
  std::string accountId;  // empty: the main library
  std::string name;       // a database file name, or kDataRequestSection

  bool operator==(const RequestTarget&) const = default;
};

// How many sections one account may hold in the request file. The file is
// shared by all accounts and read whole at every tick; a request that
// would add a section past this first frees the account's finished
// sections of databases that no longer exist, and is refused only when
// that leaves no room. A section is reused for every later request of its
// database, so real use stays far below.
inline constexpr std::size_t kMaxRequestSectionsPerAccount = 256;

// "name" for the main library, "account/name" for a hosted account.
std::string RequestSectionName(const RequestTarget& target);

// The target of a section name; nullopt for a name this server never
// writes (more than one "/", an empty or non-plain part, brackets).
std::optional<RequestTarget> ParseRequestSection(const std::string& section);

// Whether `name` may name a library database in a request: a library file
// name (isLibraryFileName: a bare name ending in ".fdb") in well-formed
// UTF-8, without "..",
// usable in a section name.
bool IsRequestDatabaseName(const std::string& name);

// Whether `name` may name a backup to restore from: empty (the newest), or
// a plain, well-formed UTF-8 name (no folder, no "..") of at most 255
// bytes ending in one of `extensions` (any case), usable as a key value.
bool IsRequestBackupName(const std::string& name, const std::vector<std::string>& extensions);

// The library file name a section's work is for: the section's own
// database, or for a data section the "Library" value `library`; empty
// when that is no library file name.
std::string RequestLibrary(const RequestTarget& target, const std::string& library);

// Whether `name` is a backup the server names for library file
// `libraryFile`: its stem, "_", eight digits, then `extension` (".fdb" or
// ".zip").
bool IsBackupNameOf(const std::string& name, const std::string& libraryFile, const std::string& extension);

// The bare name of the newest backup (last modified) of `libraryFile` in
// `backupDir` (ending in "/") with `extension` for which `accept` (given
// the full path) holds; empty when there is none. Backups of other
// libraries never count.
std::string NewestBackupOf(const std::string& backupDir, const std::string& libraryFile, const std::string& extension,
                           const std::function<bool(const std::string& path)>& accept);

class BackupRequestFile {
 public:
  // The turn of one change of the file, across all processes that share
  // it: taken on construction (waiting while another holder has it),
  // released on destruction. Hold it over several calls whose outcome
  // depends on what they read, so that no other change comes between.
  // Throws std::runtime_error when the lock file cannot be opened.
  class Lock {
   public:
    explicit Lock(const BackupRequestFile& file);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    struct Held;
    std::unique_ptr<Held> held_;
  };

  // The request file of the program folder `appDir` (ending in "/").
  explicit BackupRequestFile(const std::string& appDir);

  const std::string& path() const { return path_; }
  bool exists() const;

  // The section names in file order, each once.
  std::vector<std::string> sections() const;
  // The value of `key` in `section`; empty when either is missing.
  std::string read(const std::string& section, const std::string& key) const;
  // Sets one key (added at the end of its section, the section at the end
  // of the file, the file created when missing) and writes the file at
  // once. Throws std::runtime_error when the file cannot be written. The
  // first form takes the lock for itself.
  void write(const std::string& section, const std::string& key, const std::string& value);
  void write(const Lock& held, const std::string& section, const std::string& key, const std::string& value);
  // Removes every section for which `removable` holds and no flag asks for
  // work ("y"). Returns how many went. Throws std::runtime_error when the
  // file cannot be written.
  std::size_t eraseFinished(const Lock& held, const std::function<bool(const std::string& section)>& removable);

 private:
  std::string path_;
  std::string lockPath_;
};

// Ends every waiting request of account `accountId` for library file
// `library` (its database section, and a data section whose "Library" it
// is) without its work, each with a line on stderr: called when the
// library is deleted, so that no request of it acts on a later library
// of the same name. Errors are reported on stderr only.
void DiscardRequestsOf(const std::string& appDir, const std::string& accountId, const std::string& library);

// The lock file of the container's runner in the program folder `appDir`:
// held by the one process whose runner carries out requests or swaps in
// restored databases, so that no request is carried out twice.
std::string RunnerLockPath(const std::string& appDir);

// The name a result log is written under until its work has ended: the
// runner renames it to `resultLog` then, so that whoever waits for the
// result log finds it only once it is complete.
std::string WorkingLogPath(const std::string& resultLog);

}  // namespace ostrel::methods
