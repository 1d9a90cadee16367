#include "platform/rpc/filters/Pc1Filter.h"

#include <utility>

namespace ostrel::rpc {

Pc1Filter::Pc1Filter(std::string key) : sending_(key), receiving_(sending_) {}

void Pc1Filter::setKey(std::string key) {
  sending_ = Pc1Cipher(key);
  receiving_ = sending_;
}

std::string Pc1Filter::id() const { return "PC1"; }

FilterProperties Pc1Filter::properties() const { return {}; }

std::string Pc1Filter::processOutput(std::string data) {
  sending_.encrypt(data);
  return data;
}

std::string Pc1Filter::processInput(std::string data) {
  receiving_.decrypt(data);
  return data;
}

}  // namespace ostrel::rpc
