#include "tools/call/CommandLine.h"

#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/text/LogText.h"

namespace ostrel::call {

namespace {

using text::quotedForLog;

template <class T>
T parseNumber(const std::string& text, const char* what) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw std::invalid_argument(std::string("Not ") + what + ": " + quotedForLog(text) + ".");
  }
  return value;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty() || text == "none") return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::string usage() {
  return "usage: ostrel-call [options] METHOD [ARG...]\n"
         "       ostrel-call [options] --fetch PROVIDER [METHOD [ARG...]]\n"
         "Options may also follow the arguments. With both a method and --fetch, the\n"
         "method runs first and the provider is fetched in the same session, e.g.\n"
         "  ostrel-call ExecSQL \"s:SELECT ...\" --fetch DataSetProvider1\n"
         "options:\n"
         "  --host HOST          server address (default 127.0.0.1)\n"
         "  --port PORT          server port (default 930)\n"
         "  --user USER          DSAuthenticationUser: program code and user name\n"
         "  --password PASSWORD  DSAuthenticationPassword (or OSTREL_PASSWORD)\n"
         "  --account ID         UniqueId: the hosted account\n"
         "  --filters LIST       comma-separated filter ids, or none\n"
         "                       (default PC1,RSA,ZLibCompression)\n"
         "  --key KEY            PC1 key used without RSA (or OSTREL_PC1_KEY)\n"
         "  --save FILE          write a stream result to FILE\n"
         "arguments: s:TEXT i:INTEGER b:true|false l:INT64 f:FILE (uploaded as a stream)\n";
}

rpc::Arg parseTypedArg(const std::string& text) {
  if (text.size() < 2 || text[1] != ':') {
    throw std::invalid_argument("An argument must start with s:, i:, b:, l: or f: (" +
                                quotedForLog(text) + ").");
  }
  const std::string value = text.substr(2);
  switch (text[0]) {
    case 's': return rpc::Arg::text(value);
    case 'i': return rpc::Arg::integer(parseNumber<std::int32_t>(value, "an Integer"));
    case 'l': return rpc::Arg::int64(parseNumber<std::int64_t>(value, "an Int64"));
    case 'b':
      if (value == "true" || value == "True" || value == "1") return rpc::Arg::boolean(true);
      if (value == "false" || value == "False" || value == "0") return rpc::Arg::boolean(false);
      throw std::invalid_argument("Not a Boolean: " + quotedForLog(value) + ".");
    case 'f': return rpc::Arg::file(value);
    default: break;
  }
  throw std::invalid_argument("Unknown argument kind " + quotedForLog(text.substr(0, 2)) + ".");
}

// Options may stand before or after the method and its arguments: an
// argument always starts with its kind ("s:", "i:", ...), never with "--".
Command parseCommandLine(const std::vector<std::string>& argv) {
  Command c;
  if (const char* p = std::getenv("OSTREL_PASSWORD")) c.options.password = p;
  if (const char* k = std::getenv("OSTREL_PC1_KEY")) c.options.filterSettings.pc1Key = k;
  std::size_t i = 0;
  auto next = [&](const std::string& option) -> std::string {
    if (i + 1 >= argv.size()) throw std::invalid_argument(option + " needs a value.");
    return argv[++i];
  };
  std::vector<std::string> words;  // the method and its arguments
  for (; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--help" || a == "-h") {
      c.help = true;
    } else if (a == "--host") {
      c.options.host = next(a);
    } else if (a == "--port") {
      c.options.port = parseNumber<std::uint16_t>(next(a), "a port");
    } else if (a == "--user") {
      c.options.user = next(a);
    } else if (a == "--password") {
      c.options.password = next(a);
    } else if (a == "--account") {
      c.options.uniqueId = next(a);
    } else if (a == "--filters") {
      c.options.filterIds = splitList(next(a));
    } else if (a == "--key") {
      c.options.filterSettings.pc1Key = next(a);
    } else if (a == "--fetch") {
      c.fetchProvider = next(a);
    } else if (a == "--save") {
      c.saveFile = next(a);
    } else if (a.rfind("--", 0) == 0) {
      throw std::invalid_argument("Unknown option " + quotedForLog(a) + ".");
    } else {
      words.push_back(a);
    }
  }
  if (c.help) return c;
  if (!words.empty()) {
    c.method = words.front();
    for (std::size_t w = 1; w < words.size(); ++w) c.args.push_back(parseTypedArg(words[w]));
  } else if (c.fetchProvider.empty()) {
    throw std::invalid_argument("Name a method or a provider (--fetch).");
  }
  return c;
}

}  // namespace ostrel::call
