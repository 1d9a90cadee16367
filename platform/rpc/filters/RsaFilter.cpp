#include "platform/rpc/filters/RsaFilter.h"

#include <utility>

namespace ostrel::rpc {

RsaFilter::RsaFilter(bool useGlobalKey, int keyLength, unsigned keyExponent)
    : useGlobalKey_(useGlobalKey), keyLength_(keyLength), keyExponent_(keyExponent) {}

std::string RsaFilter::id() const { return "RSA"; }

FilterProperties RsaFilter::properties() const {
  return {
      {"UseGlobalKey", useGlobalKey_ ? "true" : "false"},
      {"KeyLength", std::to_string(keyLength_)},
      {"KeyExponent", std::to_string(keyExponent_)},
  };
}

std::string RsaFilter::processOutput(std::string data) { return data; }

std::string RsaFilter::processInput(std::string data) { return data; }

}  // namespace ostrel::rpc
