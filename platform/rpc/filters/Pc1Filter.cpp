#include "platform/rpc/filters/Pc1Filter.h"

#include <utility>

namespace ostrel::rpc {

Pc1Filter::Pc1Filter(std::string key) : cipher_(key) {}

void Pc1Filter::setKey(std::string key) { cipher_ = Pc1Cipher(key); }

std::string Pc1Filter::id() const { return "PC1"; }

FilterProperties Pc1Filter::properties() const { return {}; }

std::string Pc1Filter::processOutput(std::string data) {
  cipher_.encrypt(data);
  return data;
}

std::string Pc1Filter::processInput(std::string data) {
  cipher_.decrypt(data);
  return data;
}

}  // namespace ostrel::rpc
