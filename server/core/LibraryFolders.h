#pragma once
// Filling a new library's data folder from the main library's: the plain
// files of the main data folder, and the view templates below its "view/".
// Nothing that exists in the target is replaced, and no failure is
// reported: a file that cannot be copied is skipped.

#include <string>

namespace ostrel::methods {

// The parent folder of the data folder `dataDbDir`, with its trailing "/";
// empty when `dataDbDir` has three characters or fewer.
std::string DataDirRootOf(const std::string& dataDbDir);

// Copies every regular file directly in `source` to `target` (both ending
// in "/"), keeping files that exist there already. One level only:
// sub-folders and anything that is not a regular file are skipped.
void CopyFolderFiles(const std::string& source, const std::string& target);

// CopyFolderFiles from the main library's data folder `dataRoot` + "db/" to
// the new data folder `dataRoot` + `stem` + "/".
void CopyMainDataFiles(const std::string& dataRoot, const std::string& stem);

// From the view folder `source` to `target`: "style.css", then for each
// sub-folder that is not hidden, the folder itself and its files (one
// level).
void CopyViewTemplates(const std::string& source, const std::string& target);

}  // namespace ostrel::methods
