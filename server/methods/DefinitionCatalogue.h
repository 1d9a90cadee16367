#pragma once
// The definition catalogues of a library's data folder ("reports.ini",
// "labels.ini", "custview.ini", "stat.ini"): ini files with a section per
// category and one key=value entry per definition, the definition's name
// as the key.
//
// Writers of one file take turns, within the process and with the other
// server processes sharing the data folder, each reading the file afresh,
// and every change replaces the whole file through a temporary file, so
// entries written by several sessions at once are all kept and a reader
// never sees half a file.
//
// Values stay on one line. A value without a line break that does not
// begin with a backslash is stored byte for byte. Any other value is
// stored as a backslash followed by the value with every backslash doubled
// and every CR and LF written as "\r" and "\n": the entry stays whole, the
// entries after it stay intact, and the leading backslash tells an encoded
// value from a plain one, so every value reads back as it was sent.

#include <string>
#include <string_view>

namespace ostrel::methods {

inline constexpr std::size_t kMaxCatalogueNameBytes = 1024;   // a section or a key
inline constexpr std::size_t kMaxCatalogueValueBytes = 1u << 20;
inline constexpr std::size_t kMaxCatalogueFileBytes = 16u << 20;

// Why `category` cannot be a catalogue's section, or `name` its key: text
// that would be read back as something else or would damage the lines
// after it (line breaks and other control characters; blanks at either
// end; "]" in a section; "=" in a key, or a key that begins like a section
// header or a comment; an empty key) or that is too long. Empty when
// there is nothing against it.
std::string catalogueSectionProblem(std::string_view category);
std::string catalogueKeyProblem(std::string_view name);

// A value as the catalogue stores it, and back: decode(encode(v)) == v for
// every v.
std::string encodeCatalogueValue(std::string_view value);
std::string decodeCatalogueValue(std::string_view stored);

enum class CatalogueWrite {
  Written,
  Refused,  // a problem with the section or key, a value too long, or a file that would grow too large; nothing written
  Failed,   // the file could not be written; it stays as it was
};

// Whether writeCatalogueEntry would take the entry rather than refuse it,
// as the file is now.
bool catalogueEntryFits(const std::string& path, std::string_view category, std::string_view name,
                        std::string_view value);

// The spelling of the key of section `category` that names `name` (keys
// compare without regard to ASCII case); empty when there is none.
std::string catalogueKeySpelling(const std::string& path, std::string_view category, std::string_view name);

// Sets `name` in section `category` of the catalogue file `path` to
// `value` (an existing entry of that name in that section is replaced);
// the file is created with its first entry.
CatalogueWrite writeCatalogueEntry(const std::string& path, std::string_view category, std::string_view name,
                                   std::string_view value);

// Removes `name` from section `category`. A missing file, section or key
// is no error; false only when the file could not be written.
bool removeCatalogueEntry(const std::string& path, std::string_view category, std::string_view name);

}  // namespace ostrel::methods
