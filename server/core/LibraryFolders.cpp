/*
 * Copies a library's template files into a new data folder without overwriting anything.
 * CopyFolderFiles walks a single folder level and hands each regular, non-link file to
 * fs::copyFileNoOverwrite. CopyMainDataFiles points it at the main data folder, and
 * CopyViewTemplates copies a view folder's style sheet and then applies it to each visible
 * sub-folder. DataDirRootOf finds a data folder's parent by cutting the string. Errors from
 * iteration, type tests and folder creation end or skip a step silently.
 */
#include "server/core/LibraryFolders.h"

#include <filesystem>
#include <system_error>

#include "platform/fs/FileCopy.h"

namespace stdfs = std::filesystem;

namespace ostrel::methods {

namespace {

// is_regular_file follows links, so a link to a regular file also passes it; the is_symlink test
// is what keeps links out. A failed status reads as not regular.
bool isRegularFile(const stdfs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec) && !entry.is_symlink(ec);
}

}  // namespace

std::string DataDirRootOf(const std::string& dataDbDir) {
  if (dataDbDir.size() < 4) return {};
  std::string dir = dataDbDir;
  // The trailing "/" is dropped and the string is cut back to the previous "/". For example,
  // "/srv/data/db/" becomes "/srv/data/db" and then "/srv/data/". A path with no earlier "/" gives
  // empty text.
  dir.pop_back();  // the trailing separator
  while (!dir.empty() && dir.back() != '/') dir.pop_back();
  return dir;
}

void CopyFolderFiles(const std::string& source, const std::string& target) {
  std::error_code ec;
  // The loop stops at the first error, including a failure to open `source`, so a missing source
  // folder copies nothing.
  for (stdfs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (!isRegularFile(*it)) continue;
    const std::string name = it->path().filename().string();
    fs::copyFileNoOverwrite(source + name, target + name);
  }
}

void CopyMainDataFiles(const std::string& dataRoot, const std::string& stem) {
  CopyFolderFiles(dataRoot + "db/", dataRoot + stem + "/");
}

void CopyViewTemplates(const std::string& source, const std::string& target) {
  fs::copyFileNoOverwrite(source + "style.css", target + "style.css");
  std::error_code ec;
  for (stdfs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    // Links to folders are skipped, so the copy does not follow a link out of `source`.
    if (!it->is_directory(typeError) || it->is_symlink(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with(".")) continue;  // hidden
    std::error_code createError;
    // The create error is ignored. If the folder already exists, its missing files are still
    // added; if it cannot be made, the copies into it are skipped one by one.
    stdfs::create_directory(target + name, createError);
    CopyFolderFiles(source + name + "/", target + name + "/");
  }
}

}  // namespace ostrel::methods
