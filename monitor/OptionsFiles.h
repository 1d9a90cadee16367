#pragma once
// The three small files the options editor reads and writes in the program
// folder: the server's options "ostrel.ini", its list of allowed client
// addresses "ostrelip.txt", and the companion modules' ports
// "corvale.ini".
//
// All are lines of text, read in any encoding a byte order mark names and
// with CR LF, LF or CR line ends, written as UTF-8 without a mark with CR
// LF line ends. In the two key files a line is name=value; a name matches
// without regard to ASCII case, the first match wins and the value is
// everything after the first "=". Saving a key file changes only the keys
// the editor shows: every other line stays where it was.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::monitor {

inline constexpr const char* kServerOptionsName = "ostrel.ini";
inline constexpr const char* kAllowedAddressesName = "ostrelip.txt";
inline constexpr const char* kModulePortsName = "corvale.ini";

// A key file as name=value lookups. Nothing when the file cannot be read.
class KeyFile {
 public:
  static std::optional<KeyFile> read(const std::string& path);
  // The value of the first line named `name`; empty when there is none.
  std::string value(std::string_view name) const;

 private:
  std::vector<std::string> lines_;
};

// What the options tab holds.
struct ServerOptions {
  std::string port;            // "Port"; empty: no line
  std::string sessionTimeout;  // "SessionTimeout"; empty: no line
  int ipAddrMode = 0;          // "IPAddrMode": 0, 1 or -1 (no choice)
};

// What the web modules tab holds.
struct ModulePorts {
  std::string corvalePort;  // "Port"; empty: no line
  std::string pellionPort;  // "iPort"; empty: no line
};

// A whole number as the options are read: optional blanks, an optional
// sign and decimal digits that fit 32 bits; `fallback` for anything else.
int integerOr(std::string_view number, int fallback);

// Sets the keys in the key file `path`: a key with a value replaces the
// first line of that name (later ones go) or is appended; a key with an
// empty value removes every line of that name. Lines of other names stay
// in place; a missing file starts empty. Throws std::runtime_error with
// the reason when the file cannot be written.
void writeKeys(const std::string& path, const std::vector<std::pair<std::string, std::string>>& keys);

// "ostrel.ini": Port, SessionTimeout, IPAddrMode, in this order when new.
void writeServerOptions(const std::string& path, const ServerOptions& options);
// "corvale.ini": Port, iPort, in this order when new.
void writeModulePorts(const std::string& path, const ModulePorts& ports);

// "ostrelip.txt": the lines exactly as given, empty ones included. Throws
// std::runtime_error when the file cannot be written.
void writeLines(const std::string& path, const std::vector<std::string>& lines);
// Its lines; nothing when it cannot be read.
std::optional<std::vector<std::string>> readLines(const std::string& path);

}  // namespace ostrel::monitor
