#pragma once
// Size of a file found by a name that may hold wildcards.

#include <cstdint>
#include <string>

namespace ostrel::fs {

// Size in bytes of the first directory entry (in name order) that matches
// `path`, whose file-name part may hold the wildcards '*' and '?'. Links
// are followed; a folder counts with size 0. -1 when nothing matches.
std::int64_t fileSizeByName(const std::string& path);

// True when `name` matches `pattern`, where '*' stands for any run of
// characters and '?' for exactly one; every other character stands for
// itself.
bool matchesWildcard(const std::string& name, const std::string& pattern);

// The same with ASCII letters matching in either case, as Windows-era
// masks such as "db*.fdb" are meant (so "DB_1.FDB" matches).
bool matchesWildcardIgnoringCase(const std::string& name, const std::string& pattern);

}  // namespace ostrel::fs
