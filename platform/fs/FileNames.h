#pragma once
// Pieces of file names. Folders are separated by '/' and every folder value
// ends in '/', so the folder part of a name keeps its trailing '/'.

#include <string>

namespace ostrel::fs {

// The part after the last '/': "/lib/data/db.ini" -> "db.ini".
std::string extractFileName(const std::string& path);

// The part up to and including the last '/': "/lib/data/db.ini" ->
// "/lib/data/"; empty when the name has no '/'.
std::string extractFilePath(const std::string& path);

// The name with its extension (from the last '.' of the file-name part on)
// replaced by `extension`, which includes its dot: ("db2.ini", ".fdb") ->
// "db2.fdb". A name without an extension gets `extension` appended.
std::string changeFileExt(const std::string& path, const std::string& extension);

// The bare name a client sent: the part after the last '/', '\' or ':', so
// "C:\pics\4711.jpg" and "sub/4711.jpg" both give "4711.jpg".
std::string extractClientFileName(const std::string& name);

// Whether `name` can only name an entry of the folder it is joined to: not
// empty, not "." or "..", without '/', '\', ':' or control characters.
bool isPlainName(const std::string& name);

}  // namespace ostrel::fs
