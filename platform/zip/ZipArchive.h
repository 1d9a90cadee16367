#pragma once
// ZIP archives over libzip: writing an archive from files on disk (Deflate,
// each entry with its source file's modification time, names stored as
// UTF-8), reading the entry names back, and extracting an archive into a
// folder without letting an entry escape it.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::zip {

// Any failure to read a source, write an archive or read an archive.
class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One file to store: its path on disk and its name in the archive (parts
// joined by "/").
struct ZipSource {
  std::filesystem::path file;
  std::string name;
};

// Every regular file below `folder` and its sub-folders, named by its path
// below `folder` with "/" between the parts, in a stable order (sorted by
// name). Throws ZipError when the folder cannot be listed.
std::vector<ZipSource> folderSources(const std::filesystem::path& folder);

// Every sub-folder below `folder`, as a folder entry: named by its path
// below `folder` with "/" between the parts and a "/" at its end, sorted by
// name. Written with the files, they keep empty folders in the archive.
// Throws ZipError when the folder cannot be listed.
std::vector<ZipSource> subFolderSources(const std::filesystem::path& folder);

// Writes a new archive at `archive` holding `sources` in the given order,
// each deflated; a source whose name ends in "/" becomes a folder entry. The archive file must not exist yet (it is created
// exclusively, so two writers never share one file). On any failure (a
// source missing or unreadable, the archive not writable) the archive file
// is removed and ZipError thrown: there is no half-written archive.
void writeZip(const std::filesystem::path& archive, const std::vector<ZipSource>& sources);

// The entry names of `archive` in archive order.
std::vector<std::string> zipEntryNames(const std::filesystem::path& archive);

// The whole content of entry `name`.
std::string readZipEntry(const std::filesystem::path& archive, const std::string& name);

// Extracts every entry of `archive` into `folder`, creating sub-folders as
// the entries need them and replacing files of the same name. The archive
// names are checked whole before anything is written: an entry whose name
// is absolute or leads out of `folder` (".."), or an archive whose
// directory cannot be read, throws ZipError and leaves the folder as it
// was. An entry whose data turn out damaged throws ZipError too, but the
// entries extracted before it stay: extract into a fresh folder and drop
// it on failure where the result must be all or nothing.
void extractZip(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace ostrel::zip
