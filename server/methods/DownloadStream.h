#pragma once
// A file handed to a client as the stream result of a remote method. The
// stream reads from the open file as it is sent; nothing holds the whole
// file in memory.

#include <cstdint>
#include <string>

#include "platform/rpc/Arg.h"

namespace ostrel::methods {

// The regular file `path` opened for sending, with its length in `size`;
// null with `size` 0 when it is missing, a link, not a regular file or
// cannot be opened. Files are replaced by renaming a complete file over
// them, so the stream carries one whole version of the file.
rpc::StreamPtr openDownload(const std::string& path, std::int64_t& size);

}  // namespace ostrel::methods
