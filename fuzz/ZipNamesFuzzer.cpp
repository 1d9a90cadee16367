// Entry names read from a zip archive, as a data-folder restore extracts
// one, and names that clients send for files below a folder. The first
// input byte picks the form of the rest: an archive as it stands, or a
// list of entry names (one a line) that the harness stores in a fresh
// archive. Extracting must never write outside the target folder, and a
// name the client-path checks accept must stay below the folder.

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/zip/ZipArchive.h"
#include "server/methods/ClientPaths.h"

namespace {

namespace stdfs = std::filesystem;
using ostrel::fuzz::fail;

std::vector<std::string> lines(std::string_view input) {
  std::vector<std::string> out;
  for (;;) {
    const auto cut = input.find('\n');
    out.emplace_back(input.substr(0, cut));
    if (cut == std::string_view::npos) return out;
    input.remove_prefix(cut + 1);
  }
}

// An archive holding one small entry per name (names stored as given).
void writeArchive(const stdfs::path& path, const std::vector<std::string>& names) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) fail("cannot create the archive");
  for (const std::string& name : names) {
    zip_source_t* data = zip_source_buffer(archive, name.data(), name.size(), 0);
    if (data == nullptr) continue;
    if (zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE) < 0) zip_source_free(data);
  }
  if (zip_close(archive) != 0) zip_discard(archive);
}

// Every path below `root` other than `inside` and what lies below it.
bool onlyInside(const stdfs::path& root, const stdfs::path& archive, const stdfs::path& inside) {
  std::error_code ec;
  for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const stdfs::path& p = it->path();
    if (p == archive || p == inside) continue;
    const auto rel = p.lexically_relative(inside);
    if (rel.empty() || *rel.begin() == "..") return false;
  }
  return true;
}

void checkClientName(const stdfs::path& folder, const std::string& name) {
  namespace methods = ostrel::methods;
  if (const auto relative = methods::clientRelativeName(name)) {
    if (relative->empty() || relative->front() == '/' || relative->find('\\') != std::string::npos) {
      fail("an accepted relative name is empty, absolute or holds a backslash");
    }
    for (const auto& part : stdfs::path(*relative)) {
      if (part == "..") fail("an accepted relative name leads up");
    }
  }
  if (const auto last = methods::clientLastComponent(name)) {
    if (last->find_first_of("/\\") != std::string::npos || *last == "." || *last == "..") {
      fail("an accepted last component is not a bare name");
    }
  }
  const std::string real = stdfs::canonical(folder).string();
  for (const auto& resolved : {methods::relativeNameIn(folder.string(), name),
                               methods::lastComponentIn(folder.string(), name)}) {
    if (resolved && resolved->compare(0, real.size() + 1, real + "/") != 0) {
      fail("a client name resolved outside its folder");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const stdfs::path root = ostrel::fuzz::scratchFolder() / "zip";
  const stdfs::path archive = root / "in.zip";
  const stdfs::path folder = root / "out";
  std::error_code ec;
  stdfs::remove_all(root, ec);
  stdfs::create_directories(folder);
  const std::string_view rest = ostrel::fuzz::bytesOf(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    std::ofstream(archive, std::ios::binary).write(rest.data(), static_cast<std::streamsize>(rest.size()));
  } else {
    const std::vector<std::string> names = lines(rest);
    for (const std::string& name : names) checkClientName(folder, name);
    writeArchive(archive, names);
  }
  try {
    ostrel::zip::extractZip(archive, folder);
  } catch (const ostrel::zip::ZipError&) {
  }
  if (!onlyInside(root, archive, folder)) fail("extracting wrote outside the target folder");
  return 0;
}
