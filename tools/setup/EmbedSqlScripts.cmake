# Writes OUTPUT, a C++ source that defines embeddedSqlScript() over every
# *.sql file of SQL_DIR, each stored as a byte array.
# Run as: cmake -DSQL_DIR=... -DOUTPUT=... -P EmbedSqlScripts.cmake
file(GLOB scripts "${SQL_DIR}/*.sql")
list(SORT scripts)

set(arrays "")
set(entries "")
set(index 0)
foreach(script IN LISTS scripts)
  get_filename_component(name "${script}" NAME)
  file(READ "${script}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  if(hexLength EQUAL 0)
    set(bytes "0x00")
    set(size 0)
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    math(EXPR size "${hexLength} / 2")
  endif()
  string(APPEND arrays "const unsigned char kScript${index}[] = {${bytes}};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(reinterpret_cast<const char*>(kScript${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated from sql/*.sql by EmbedSqlScripts.cmake; do not edit.
#include \"tools/setup/EmbeddedSqlScripts.h\"

#include <utility>

namespace ostrel::setup {

namespace {

${arrays}
const std::pair<std::string_view, std::string_view> kScripts[] = {
${entries}};

}  // namespace

std::string_view embeddedSqlScript(std::string_view fileName) {
  for (const auto& [name, text] : kScripts)
    if (name == fileName) return text;
  return {};
}

std::vector<std::string_view> embeddedSqlScriptNames() {
  std::vector<std::string_view> names;
  for (const auto& entry : kScripts) names.push_back(entry.first);
  return names;
}

}  // namespace ostrel::setup
")

# Rewrite only on change, so that an unchanged schema rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
