#include "server/methods/CopyBarcode.h"

#include <algorithm>
#include <map>

namespace ostrel::methods {

namespace {

constexpr std::size_t kFixedCandidates = 3;  // the code and its two "9" variants
constexpr std::size_t kBatchSize = 100;

// The bytes of the UTF-8 character that begins at `pos`: its lead byte and
// the continuation bytes after it.
std::size_t characterBytesAt(const std::string& text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - pos;
}

}  // namespace

std::string barcodeNumber(std::int32_t copyId, int length) {
  if (length <= 0) return {};
  std::string number = std::to_string(copyId);
  const auto wanted = static_cast<std::size_t>(length);
  if (number.size() > wanted) return number.substr(number.size() - wanted);
  return std::string(wanted - number.size(), '0') + number;
}

std::vector<std::string> barcodeCandidates(const std::string& code) {
  std::vector<std::string> candidates;
  candidates.reserve(kFixedCandidates + 1000);
  candidates.push_back(code);
  // Characters are replaced whole, so a code in UTF-8 stays UTF-8.
  std::string nine = code;
  if (!nine.empty()) nine.replace(0, characterBytesAt(nine, 0), "9");
  candidates.push_back(nine);
  if (nine.size() >= 2) nine.replace(1, characterBytesAt(nine, 1), "9");
  candidates.push_back(nine);
  for (int i = 0; i <= 999; ++i) candidates.push_back(nine + std::to_string(i));
  return candidates;
}

std::size_t characterCount(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::optional<std::string> firstFreeBarcode(const std::vector<std::string>& candidates, std::int32_t copyId,
                                            std::size_t maxChars, const BarcodeHolders& holders) {
  std::size_t start = 0;
  while (start < candidates.size()) {
    const std::size_t size = start == 0 ? kFixedCandidates : kBatchSize;
    const std::size_t end = std::min(candidates.size(), start + size);
    std::vector<std::string> batch;
    for (std::size_t i = start; i < end; ++i) {
      if (characterCount(candidates[i]) <= maxChars) batch.push_back(candidates[i]);
    }
    std::map<std::string, std::vector<std::int32_t>> held;
    if (!batch.empty()) {
      std::sort(batch.begin(), batch.end());
      batch.erase(std::unique(batch.begin(), batch.end()), batch.end());
      for (const auto& [code, holder] : holders(batch)) held[code].push_back(holder);
    }
    for (std::size_t i = start; i < end; ++i) {
      const std::string& code = candidates[i];
      if (characterCount(code) > maxChars) continue;
      const auto found = held.find(code);
      if (found == held.end()) return code;
      if (i == 0 && found->second.size() == 1 && found->second.front() == copyId) return code;
    }
    start = end;
  }
  return std::nullopt;
}

}  // namespace ostrel::methods
