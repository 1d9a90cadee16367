#pragma once
// What a server process killed in the middle of a backup or a restore
// leaves behind in one account's folders, put right by the next start
// before it does any work:
// - a database still in backup mode (the runner's ALTER DATABASE BEGIN
//   BACKUP without its END BACKUP) has it ended; left so, every later
//   backup of it would fail and its difference file would grow for ever;
// - a half-written backup file, backup zip or safety copy (their working
//   names in the backup and restore folders) and a half-restored database
//   (its working name in the database folder's "tmp" folder) are removed;
// - so are a new library's side files in the database folder (the backup
//   ".<name>.<hex>.fbk" and the restored ".<name>.<hex>.part" its copy
//   works with; a ".part" an engine still holds is another process's work
//   and stays) and the files of the data folders that a process no longer
//   running was replacing ("custview.ini.tmp<pid>-<n>");
// - the tool's scripts and unfinished result logs in the data folders,
//   and the folders of a data-folder restore cut off (the old data folder
//   is put back when the restore had moved it aside and not yet replaced
//   it);
// - a restored database's working file that the database server still
//   writes stays: the restore that asks for it again waits for it.
// Each thing put right is reported on stderr; an error with one database
// or file is reported and the next one is handled.

#include "server/core/AccountContext.h"

namespace ostrel::container {

// The name a backup file, backup zip or restored database has while the
// backup tool or the zip writer is still writing it.
std::string WorkingFileName(const std::string& finalName);

void RecoverInterruptedWork(const methods::Folders& folders);

}  // namespace ostrel::container
