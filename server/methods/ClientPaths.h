#pragma once
// Turning file names that clients send into paths that stay inside the
// folder a method works in.
//
// A client's name is never trusted: a name holding a NUL byte or bytes that
// are not UTF-8, an absolute name, a ".." part, or a name whose symbolic
// links lead out of the folder is refused, and the method then gives its
// failure result. Links that stay inside the folder are followed.

#include <optional>
#include <string>

namespace ostrel::methods {

// The part of `name` after its last '/', '\' or ':' ("C:\pics\4711.jpg"
// gives "4711.jpg"); nullopt when that part is empty, "." or "..", or when
// `name` holds a NUL byte or is not UTF-8.
std::optional<std::string> clientLastComponent(const std::string& name);

// `name` as a path relative to a folder, with every '\' turned into '/'
// ("view\LIBRARY\style.css" gives "view/LIBRARY/style.css"); nullopt when
// it is empty, absolute, has a ".." part, holds a NUL byte or is not UTF-8.
std::optional<std::string> clientRelativeName(const std::string& name);

// The real path (links resolved) of `relative` below `folder`:
//  - for an existing entry, the entry itself, which must lie below the
//    folder once its links are resolved;
//  - for a name that does not exist yet, the resolved folder it would be
//    created in (the folder itself or one below it) plus its last part.
// nullopt when the folder or the entry's own folder is missing, when the
// entry leads out of the folder, or when it is a link that leads nowhere.
// `relative` must come from clientLastComponent or clientRelativeName.
std::optional<std::string> resolveInsideFolder(const std::string& folder, const std::string& relative);

// The two together: a client's last component, or its whole relative name,
// resolved below `folder`.
std::optional<std::string> lastComponentIn(const std::string& folder, const std::string& name);
std::optional<std::string> relativeNameIn(const std::string& folder, const std::string& name);

// Whether `path` names an existing regular file (links followed).
bool isRegularFile(const std::string& path);

}  // namespace ostrel::methods
