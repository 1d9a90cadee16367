#include "platform/rpc/filters/OpenSslError.h"

#include <openssl/err.h>

#include <array>
#include <string>

namespace ostrel::rpc {

FilterError openSslError(std::string_view what) {
  std::string text(what);
  bool first = true;
  while (const unsigned long code = ERR_get_error()) {
    std::array<char, 256> buffer{};
    ERR_error_string_n(code, buffer.data(), buffer.size());
    text += first ? ": " : "; ";
    text += buffer.data();
    first = false;
  }
  if (first) text += ": no detail from OpenSSL";
  return FilterError(text);
}

}  // namespace ostrel::rpc
