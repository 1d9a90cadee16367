#pragma once
// The "ZLibCompression" transport filter. Output is one flag byte
// (kStored or kDeflated) followed by the payload. Only payloads larger than
// compressMoreThan are deflated, and only kept deflated when that makes them
// smaller; a large payload whose first 8 KiB do not shrink is stored
// without deflating the rest. Input is inflated up to maxInflatedSize bytes; anything larger,
// truncated or corrupt raises FilterError.
//
// The filter keeps one deflate and one inflate stream and resets them per
// frame, so frames cost no zlib set-up. processOutput and processInput may
// run on different threads at once, but each one on one thread at a time.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/rpc/filters/TransportFilter.h"

namespace ostrel::rpc {

class ZLibFilter : public TransportFilter {
 public:
  static constexpr std::uint8_t kStored = 0;
  static constexpr std::uint8_t kDeflated = 1;

  explicit ZLibFilter(int compressMoreThan = 1024, std::size_t maxInflatedSize = 64u << 20);
  ~ZLibFilter() override;

  std::string id() const override;
  FilterProperties properties() const override;
  std::string processOutput(std::string data) override;
  std::string processInput(std::string data) override;

  // The most bytes a frame may inflate to from now on.
  void setMaxInflatedSize(std::size_t size) { maxInflatedSize_ = size; }
  // Called before the output of an inflate grows, with the bytes the
  // frame then takes in all (the input, and the output before and after
  // it grows); it may throw to refuse the frame. None: no check.
  using GrowthCheck = std::function<void(std::size_t bytes)>;
  void setInflateGrowthCheck(GrowthCheck check) { inflateGrowthCheck_ = std::move(check); }

 private:
  struct Deflater;
  struct Inflater;

  int compressMoreThan_;
  std::size_t maxInflatedSize_;
  GrowthCheck inflateGrowthCheck_;
  std::unique_ptr<Deflater> deflater_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace ostrel::rpc
