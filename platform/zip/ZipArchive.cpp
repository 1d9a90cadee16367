/*
 * Writes ZIP archives from files and folder entries on disk, lists and reads their entries, and
 * extracts them into a folder, all through libzip. Each public function opens its own handle with
 * openArchive, and ArchivePtr discards that handle when an exception leaves early, so nothing a
 * failed writer added reaches disk. treeSources collects the sources for writeZip. extractZip
 * checks every entry name with staysInside before it creates anything, then streams each entry
 * through readEntry, which readZipEntry uses too.
 */
#include "platform/zip/ZipArchive.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

namespace ostrel::zip {

namespace stdfs = std::filesystem;

namespace {

// zip_discard frees the handle without writing pending changes; writeZip releases the pointer
// after a successful zip_close, which has already freed it.
struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;

// Turns a libzip error code from zip_open into text through a temporary zip_error_t; the text is
// copied into the string before zip_error_fini frees it.
std::string errorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The text of the last error recorded on an open archive.
std::string archiveError(zip_t* archive) { return zip_error_strerror(zip_get_error(archive)); }

ArchivePtr openArchive(const stdfs::path& path, int flags) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), flags, &code);
  if (archive == nullptr) throw ZipError("Cannot open the archive " + path.string() + ": " + errorText(code));
  return ArchivePtr(archive);
}

std::time_t modificationTime(const stdfs::path& file) {
  struct stat info {};
  // stat follows symbolic links, so the time is that of the file a link points to.
  if (::stat(file.c_str(), &info) != 0) throw ZipError("Cannot read " + file.string());
  return info.st_mtime;
}

// Whether an entry name stays inside the folder it is extracted into.
bool staysInside(const std::string& name) {
  // Absolute names, and any name holding a backslash or an embedded NUL, are refused whole.
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return false;
  // Checked part by part: "a/../b" is refused, while "a/b..c" passes because its part is "b..c",
  // not "..".
  for (const auto& part : stdfs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

// The entries below `folder` that `wanted` keeps, each named by its path
// relative to the folder followed by `suffix`, in name order.
template <class Wanted>
std::vector<ZipSource> treeSources(const stdfs::path& folder, Wanted wanted, const std::string& suffix) {
  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) throw ZipError("The folder " + folder.string() + " does not exist.");
  std::vector<ZipSource> sources;
  // Links to folders are listed but not descended into, since the iterator is made without
  // follow_directory_symlink.
  stdfs::recursive_directory_iterator it(folder, ec), end;
  if (ec) throw ZipError("Cannot list " + folder.string() + ": " + ec.message());
  // Any listing error ends the call with ZipError rather than returning a partial list.
  for (; it != end; it.increment(ec)) {
    if (ec) throw ZipError("Cannot list " + folder.string() + ": " + ec.message());
    if (!wanted(*it)) continue;
    // Example: folder "/d" and entry "/d/sub/a.txt" give "sub/a.txt"; with suffix "/", the entry
    // "/d/sub" gives "sub/".
    sources.push_back({it->path(), stdfs::relative(it->path(), folder).generic_string() + suffix});
  }
  // Names compare byte by byte, so "B" sorts before "a", and "sub.txt" before "sub/".
  std::sort(sources.begin(), sources.end(),
            [](const ZipSource& a, const ZipSource& b) { return a.name < b.name; });
  return sources;
}

}  // namespace

std::vector<ZipSource> folderSources(const stdfs::path& folder) {
  return treeSources(
      folder,
      [](const stdfs::directory_entry& entry) {
        std::error_code ec;
        // is_regular_file follows symbolic links; an entry whose type cannot be read is not
        // wanted.
        return entry.is_regular_file(ec);
      },
      "");
}

std::vector<ZipSource> subFolderSources(const stdfs::path& folder) {
  return treeSources(
      folder,
      [](const stdfs::directory_entry& entry) {
        std::error_code ec;
        // Links to folders are left out, so only real sub-folders become folder entries.
        return !entry.is_symlink(ec) && entry.is_directory(ec);
      },
      "/");
}

void writeZip(const stdfs::path& archivePath, const std::vector<ZipSource>& sources) {
  // ZIP_EXCL makes zip_open fail when the file already exists.
  ArchivePtr archive = openArchive(archivePath, ZIP_CREATE | ZIP_EXCL);
  for (const ZipSource& source : sources) {
    // A trailing "/" marks a folder entry, stored without data.
    if (!source.name.empty() && source.name.back() == '/') {
      if (zip_dir_add(archive.get(), source.name.c_str(), ZIP_FL_ENC_UTF_8) < 0)
        throw ZipError("Cannot add " + source.name + ": " + archiveError(archive.get()));
      continue;
    }
    // The file is opened here, so a missing or unreadable one fails now
    // rather than when the archive is written.
    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length -1 take the whole file.
    zip_source_t* data = zip_source_file_create(source.file.c_str(), 0, -1  /* to the end */, &error);
    if (data == nullptr) {
      const std::string why = zip_error_strerror(&error);
      zip_error_fini(&error);
      throw ZipError("Cannot read " + source.file.string() + ": " + why);
    }
    zip_error_fini(&error);
    const zip_int64_t index = zip_file_add(archive.get(), source.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // When zip_file_add fails, the source still belongs to the caller and is freed here; once it
      // is added, the archive owns it.
      zip_source_free(data);
      throw ZipError("Cannot add " + source.name + ": " + archiveError(archive.get()));
    }
    const auto at = static_cast<zip_uint64_t>(index);
    // Level 0 asks libzip for its default Deflate level. A failure here, or a ZipError from
    // modificationTime, unwinds through ArchivePtr, whose zip_discard writes nothing.
    if (zip_set_file_compression(archive.get(), at, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(archive.get(), at, modificationTime(source.file), 0) != 0) {
      throw ZipError("Cannot add " + source.name + ": " + archiveError(archive.get()));
    }
  }
  // libzip writes a temporary file beside the archive and renames it into
  // place only when everything was written.
  if (zip_close(archive.get()) != 0) {
    const std::string why = archiveError(archive.get());
    std::error_code ignored;
    // The path is cleared, with errors ignored, before the failure is reported.
    stdfs::remove(archivePath, ignored);
    throw ZipError("Cannot write the archive " + archivePath.string() + ": " + why);
  }
  // On success zip_close has already freed the handle, so the pointer is released rather than
  // discarded a second time.
  archive.release();
  // An archive without entries is not written by libzip at all; it still
  // exists as an empty archive.
  std::error_code ec;
  if (!stdfs::exists(archivePath, ec)) {
    // Bytes not listed in the initializer are zero, so all 22 are written.
    static constexpr char kEmptyArchive[22] = {'P', 'K', 5, 6};
    std::ofstream out(archivePath, std::ios::binary);
    out.write(kEmptyArchive, sizeof kEmptyArchive);
    if (!out.flush()) throw ZipError("Cannot write the archive " + archivePath.string());
  }
}

std::vector<std::string> zipEntryNames(const stdfs::path& archivePath) {
  // ZIP_CHECKCONS makes libzip run extra consistency checks on the archive when it opens it.
  ArchivePtr archive = openArchive(archivePath, ZIP_RDONLY | ZIP_CHECKCONS);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Names come back as UTF-8, with their stored encoding guessed.
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (name == nullptr) throw ZipError("Cannot read " + archivePath.string() + ": " + archiveError(archive.get()));
    names.emplace_back(name);
  }
  return names;
}

namespace {

// Hands the entry's content to `sink` in blocks as it is inflated.
template <typename Sink>
void readEntry(zip_t* archive, zip_uint64_t index, const std::string& label, Sink sink) {
  zip_file_t* file = zip_fopen_index(archive, index, 0);
  if (file == nullptr) throw ZipError("Cannot read " + label + ": " + archiveError(archive));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, zip_fclose);
  // One 64 KiB buffer is reused for every block; sink sees only the n bytes read each time.
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // zip_fread returns 0 at the entry's end and a negative value on a read or data error, which
    // becomes ZipError after the earlier blocks have already reached sink.
    const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
    if (n < 0) throw ZipError("Cannot read " + label + ": " + archiveError(archive));
    if (n == 0) break;
    sink(buffer.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string readZipEntry(const stdfs::path& archivePath, const std::string& name) {
  ArchivePtr archive = openArchive(archivePath, ZIP_RDONLY);
  // Flags 0 match the full stored name exactly, case included.
  const zip_int64_t index = zip_name_locate(archive.get(), name.c_str(), 0);
  if (index < 0) throw ZipError("The archive " + archivePath.string() + " has no entry " + name + ".");
  std::string content;
  readEntry(archive.get(), static_cast<zip_uint64_t>(index), name,
            [&](const char* data, std::size_t size) { content.append(data, size); });
  return content;
}

void extractZip(const stdfs::path& archivePath, const stdfs::path& folder) {
  ArchivePtr archive = openArchive(archivePath, ZIP_RDONLY | ZIP_CHECKCONS);
  // The names come from a second handle in index order, so position i in this list is libzip index
  // i on archive below.
  const std::vector<std::string> names = zipEntryNames(archivePath);
  for (const std::string& name : names)
    if (!staysInside(name)) throw ZipError("The archive entry \"" + name + "\" leads out of the folder.");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const stdfs::path target = folder / stdfs::path(name);
    std::error_code ec;
    // back() cannot fail here, because staysInside refused every empty name.
    if (name.back() == '/') {
      stdfs::create_directories(target, ec);
      if (ec) throw ZipError("Cannot create " + target.string() + ": " + ec.message());
      continue;
    }
    stdfs::create_directories(target.parent_path(), ec);
    if (ec) throw ZipError("Cannot create " + target.parent_path().string() + ": " + ec.message());
    // trunc replaces an existing file of the same name.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    readEntry(archive.get(), i, name, [&](const char* data, std::size_t size) {
      out.write(data, static_cast<std::streamsize>(size));
    });
    // The flush brings a failed open or write to light before the next entry starts.
    if (!out.flush()) throw ZipError("Cannot write " + target.string());
  }
}

}  // namespace ostrel::zip
