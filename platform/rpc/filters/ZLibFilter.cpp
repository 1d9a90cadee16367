#include "platform/rpc/filters/ZLibFilter.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace ostrel::rpc {
namespace {

// Level 1: on frame-sized payloads it deflates several times faster than
// level 6 and the output is only slightly larger (see bench_filters).
constexpr int kLevel = 1;

// zlib counts in uInt; feed it at most this much per call.
constexpr std::size_t kMaxChunk = std::numeric_limits<uInt>::max();

// Bytes that are compressed already (pictures, zip bundles) cost as much to
// deflate as text and do not shrink. A payload of at least two samples is
// deflated one sample first; unless that sample shrinks by an eighth, the
// payload goes out stored and the rest of it is never deflated.
constexpr std::size_t kSampleSize = 8 * 1024;

// Room for the sync flush that ends the sample, which deflateBound leaves out.
constexpr std::size_t kFlushRoom = 64;

// The output room a deflate starts with; it doubles as needed.
constexpr std::size_t kFirstOutput = 64 * 1024;

std::string stored(std::string data) {
  data.insert(data.begin(), static_cast<char>(ZLibFilter::kStored));
  return data;
}

}  // namespace

// A deflate stream set up once and reset for every frame.
struct ZLibFilter::Deflater {
  z_stream zs{};
  bool ready = false;

  Deflater() { ready = deflateInit(&zs, kLevel) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }

  // The deflated form with its flag byte, or nothing when deflating does
  // not make the payload smaller than storing it. The output grows as it
  // is made rather than taking room for the worst case up front, so that a
  // large body that deflates well (text of one letter) takes little more
  // than its deflated size beside the payload.
  std::string deflated(const std::string& data) {
    if (!ready || data.size() > kMaxChunk) return {};  // frames are far smaller; store it
    if (deflateReset(&zs) != Z_OK) return {};
    const std::size_t bound = deflateBound(&zs, static_cast<uLong>(data.size())) + kFlushRoom;
    std::string out(1 + std::min(bound, kFirstOutput), '\0');
    out[0] = static_cast<char>(kDeflated);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    auto setRoom = [&] {
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + 1 + zs.total_out);
      zs.avail_out = static_cast<uInt>(out.size() - 1 - zs.total_out);
    };
    setRoom();
    if (data.size() >= 2 * kSampleSize) {
      // The sample goes into the same stream, flushed so that its size shows.
      zs.avail_in = static_cast<uInt>(kSampleSize);
      if (deflate(&zs, Z_SYNC_FLUSH) != Z_OK || zs.avail_in != 0) return {};
      if (zs.total_out > kSampleSize - kSampleSize / 8) return {};
    }
    zs.avail_in = static_cast<uInt>(data.size() - zs.total_in);
    for (;;) {
      const int rc = deflate(&zs, Z_FINISH);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return {};
      // Deflating is worth it only while the output stays smaller than the payload.
      if (zs.total_out >= data.size()) return {};
      out.resize(1 + std::min(bound, 2 * (out.size() - 1)));
      setRoom();
    }
    const std::size_t size = 1 + zs.total_out;
    if (size >= data.size() + 1) return {};
    out.resize(size);
    // The frame may wait long for a slow reader: it keeps only its own bytes.
    if (out.capacity() > 2 * size) out.shrink_to_fit();
    return out;
  }
};

// An inflate stream set up once and reset for every frame.
struct ZLibFilter::Inflater {
  z_stream zs{};

  Inflater() {
    if (inflateInit(&zs) != Z_OK) throw FilterError("Cannot start zlib inflate");
  }
  ~Inflater() { inflateEnd(&zs); }

  // Inflates the payload after the flag byte into at most limit bytes.
  std::string inflated(const std::string& data, std::size_t limit, const GrowthCheck& check) {
    if (data.size() - 1 > kMaxChunk) throw FilterError("Compressed frame is too large");
    if (inflateReset(&zs) != Z_OK) throw FilterError("Cannot reset zlib inflate");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()) + 1);
    zs.avail_in = static_cast<uInt>(data.size() - 1);

    // A first guess at the size; it grows as needed, never past the limit.
    const std::size_t first = std::min(limit, std::max<std::size_t>(data.size() * 4, 4096));
    if (check) check(data.size() + first);
    std::string out(first, '\0');
    std::size_t produced = 0;
    for (;;) {
      if (produced == out.size()) {
        if (out.size() >= limit) break;
        const std::size_t grown = std::min(limit, out.size() * 2);
        if (check) check(data.size() + out.size() + grown);
        out.resize(grown);
      }
      const std::size_t room = std::min(out.size() - produced, kMaxChunk);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&zs, Z_NO_FLUSH);
      produced += room - zs.avail_out;
      if (rc == Z_STREAM_END) {
        if (zs.avail_in != 0) throw FilterError("Compressed frame has bytes after its end");
        out.resize(produced);
        return out;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw FilterError("Compressed frame is corrupt");
      // Room left but no end: inflate has used up all the input.
      if (zs.avail_out != 0) throw FilterError("Compressed frame is truncated");
    }

    // The output is full at the limit: fine only if the stream ends here.
    unsigned char probe = 0;
    zs.next_out = &probe;
    zs.avail_out = 1;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    if (zs.avail_out == 0) {
      throw FilterError("Compressed frame inflates past the limit of " + std::to_string(limit) +
                        " bytes");
    }
    if (rc != Z_STREAM_END) {
      throw FilterError(rc == Z_OK || rc == Z_BUF_ERROR ? "Compressed frame is truncated"
                                                        : "Compressed frame is corrupt");
    }
    if (zs.avail_in != 0) throw FilterError("Compressed frame has bytes after its end");
    return out;
  }
};

ZLibFilter::ZLibFilter(int compressMoreThan, std::size_t maxInflatedSize)
    : compressMoreThan_(compressMoreThan), maxInflatedSize_(maxInflatedSize) {}

ZLibFilter::~ZLibFilter() = default;

std::string ZLibFilter::id() const { return "ZLibCompression"; }

FilterProperties ZLibFilter::properties() const {
  return {{"CompressMoreThan", std::to_string(compressMoreThan_)}};
}

std::string ZLibFilter::processOutput(std::string data) {
  if (compressMoreThan_ < 0 || data.size() > static_cast<std::size_t>(compressMoreThan_)) {
    if (!deflater_) deflater_ = std::make_unique<Deflater>();
    std::string out = deflater_->deflated(data);
    if (!out.empty()) return out;
  }
  return stored(std::move(data));
}

std::string ZLibFilter::processInput(std::string data) {
  if (data.empty()) throw FilterError("Compressed frame is empty: its flag byte is missing");
  switch (static_cast<std::uint8_t>(data[0])) {
    case kStored:
      data.erase(data.begin());
      return data;
    case kDeflated:
      if (!inflater_) inflater_ = std::make_unique<Inflater>();
      return inflater_->inflated(data, maxInflatedSize_, inflateGrowthCheck_);
    default:
      throw FilterError("Compressed frame has an unknown flag " +
                        std::to_string(static_cast<std::uint8_t>(data[0])));
  }
}

}  // namespace ostrel::rpc
