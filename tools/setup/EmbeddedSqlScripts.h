#pragma once
// The schema scripts of sql/, compiled into the builder so that
// ostrel-setup needs no source tree at run time.

#include <string_view>
#include <vector>

namespace ostrel::setup {

// Text of the embedded script named `fileName` ("library.sql", ...);
// empty when there is none of that name.
std::string_view embeddedSqlScript(std::string_view fileName);

// File names of every embedded script, sorted.
std::vector<std::string_view> embeddedSqlScriptNames();

}  // namespace ostrel::setup
