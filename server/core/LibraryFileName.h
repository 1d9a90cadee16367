#pragma once
// Which names a library database file may have. Clients name libraries by
// their database file; that name also becomes the library's data folder
// (its stem) and connection file, so it must stay a bare name inside the
// database folder and the data root. Header-only: the external function
// module "tavenor" checks names by the same rule inside the database server.

#include <array>
#include <cstddef>
#include <string_view>

namespace ostrel::methods {

inline constexpr std::string_view kLibraryFileExtension = ".fdb";

// The longest file name the file systems keep (and the DBS column holds).
inline constexpr std::size_t kMaxLibraryFileNameBytes = 255;

// A bare file name ending in ".fdb" with a stem of its own: no folder
// separators, drive colons or control characters, not hidden, not longer
// than a file name can be, and not a stem that names one of the data
// root's shared folders.
inline bool isLibraryFileName(std::string_view name) {
  if (name.size() <= kLibraryFileExtension.size() || !name.ends_with(kLibraryFileExtension)) return false;
  if (name.size() > kMaxLibraryFileNameBytes) return false;
  if (name.front() == '.') return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return false;
  }
  const std::string_view stem = name.substr(0, name.size() - kLibraryFileExtension.size());
  return stem != "styles" && stem != "scripts";
}

// The databases of the database folder that are not further libraries:
// the main library, the blank template and the program's own databases.
// They are never removed through library management.
inline bool isProtectedDatabaseName(std::string_view name) {
  constexpr std::array<std::string_view, 5> kProtected = {"db.fdb", "blank.fdb", "servlog.fdb", "users.fdb",
                                                          "weblog.fdb"};
  for (std::string_view p : kProtected)
    if (name == p) return true;
  return false;
}

// The stems whose library files would be the server's own: a library's
// connection file is its stem plus ".ini" in its data folder, where the
// definition catalogues and the blank library's and the session log's
// connection files lie, and its database lies beside the program's own
// databases. Compared without regard to ASCII case, as the catalogues'
// names are.
inline constexpr std::array<std::string_view, 8> kReservedLibraryStems = {
    "custview", "reports", "labels", "stat", "blank", "servlog", "users", "weblog"};

// Whether `name` (a library file name) is one no new or selected library
// may take, since its files would collide with a file of the server's.
// "db.fdb", the main library, is not reserved: it is selected by that name.
inline bool isReservedLibraryName(std::string_view name) {
  if (!name.ends_with(kLibraryFileExtension)) return false;
  const std::string_view stem = name.substr(0, name.size() - kLibraryFileExtension.size());
  for (std::string_view reserved : kReservedLibraryStems) {
    if (stem.size() != reserved.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < stem.size() && same; ++i) {
      char c = stem[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == reserved[i];
    }
    if (same) return true;
  }
  return false;
}

}  // namespace ostrel::methods
