#pragma once
// How a generated copy barcode is made: a prefix, a fixed-length number
// taken from the copy's key, and the codes tried in turn when that one is
// taken. Searching the database for taken codes is the caller's; it asks
// for whole batches of candidates at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::methods {

// The copy's key in decimal, cut to its last `length` digits or padded with
// leading zeros to `length` digits; empty for a length of 0 or less.
// (7, 3) -> "007", (12345, 3) -> "345".
std::string barcodeNumber(std::int32_t copyId, int length);

// The codes tried for a barcode whose first choice is `code`, in order:
// the code itself; the code with its first character replaced by "9"; that
// with its second character replaced by "9" too (the base); then the base
// followed by 0, 1, ... 999. A code of fewer than two characters has only
// the characters it holds replaced. ABC00123 -> ABC00123, 9BC00123,
// 99C00123, 99C001230 ... 99C00123999.
std::vector<std::string> barcodeCandidates(const std::string& code);

// For each code asked about, the keys of the copies that hold it (codes
// nobody holds may be left out).
using BarcodeHolders = std::function<std::vector<std::pair<std::string, std::int32_t>>(
    const std::vector<std::string>& codes)>;

// The first free candidate: one that no copy holds; the first candidate is
// also free when the copy `copyId` is its only holder. Candidates longer
// than `maxChars` characters cannot be stored and are passed over. Asks
// `holders` for the first three candidates together, then for batches of
// 100. Nothing when every candidate is taken.
std::optional<std::string> firstFreeBarcode(const std::vector<std::string>& candidates, std::int32_t copyId,
                                            std::size_t maxChars, const BarcodeHolders& holders);

// Characters of UTF-8 text (bytes that do not continue a character).
std::size_t characterCount(const std::string& text);

}  // namespace ostrel::methods
