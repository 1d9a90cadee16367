#pragma once
// What the transport benchmarks share: a server on a free loopback port with
// an echo and a download method, and data blocks to download.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/rpc/Client.h"
#include "platform/rpc/Server.h"
#include "platform/rpc/Wire.h"

namespace ostrel::rpc::bench {

inline constexpr char kKey[] = "bench-key-012345";

// One stream chunk of pseudo-random bytes: deflate cannot shrink it.
inline std::string randomBlock() {
  std::string block(wire::kChunkSize, '\0');
  std::mt19937_64 random(42);
  for (auto& c : block) c = static_cast<char>(random());
  return block;
}

// One stream chunk of export-like text lines (numbers, dates, a status):
// deflate shrinks it several times over, as it would a text or CSV file.
inline std::string textBlock() {
  static const char* const statuses[] = {"on loan", "returned", "overdue", "reserved"};
  std::mt19937 random(7);
  std::string block;
  while (block.size() < wire::kChunkSize) {
    block += std::to_string(100000 + random() % 900000) + ";" + std::to_string(random() % 5000) +
             ";2024-0" + std::to_string(1 + random() % 9) + "-" + std::to_string(10 + random() % 18) + ";" +
             statuses[random() % 4] + ";Collected works, volume " + std::to_string(random() % 40) + "\n";
  }
  block.resize(wire::kChunkSize);
  return block;
}

// `total` bytes made of one repeated block; nothing is held beyond it.
class BlockSource : public ByteSource {
 public:
  BlockSource(const std::string& block, std::uint64_t total) : block_(block), left_(total) {}
  std::size_t read(char* data, std::size_t size) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({size, left_, block_.size()}));
    std::memcpy(data, block_.data(), n);
    left_ -= n;
    return n;
  }
  std::optional<std::uint64_t> size() const override { return left_; }

 private:
  const std::string& block_;
  std::uint64_t left_;
};

// "1 GB", "256 MB": a stream size for the results table.
inline std::string sizeText(std::uint64_t megabytes) {
  return megabytes % 1024 == 0 ? std::to_string(megabytes / 1024) + " GB" : std::to_string(megabytes) + " MB";
}

class CountingSink : public ByteSink {
 public:
  void write(const char*, std::size_t size) override { bytes += size; }
  std::uint64_t bytes = 0;
};

// A server with EchoString(Text) and Download(Int64 bytes) -> Stream of `block`.
struct BenchServer {
  BenchServer(std::vector<std::string> ids, const std::string& block) : filterIds(ids) {
    ServerConfig config;
    config.address = "127.0.0.1";
    config.port = 0;
    config.filterIds = std::move(ids);
    config.filterSettings.pc1Key = kKey;
    MethodRegistry methods;
    methods.add("EchoString", {Kind::Text}, Kind::Text,
                [](SessionObject&, CallArgs& a) { return Arg::text(a.text(0)); });
    methods.add("Download", {Kind::Int64}, Kind::Stream, [&block](SessionObject&, CallArgs& a) {
      return Arg::stream(std::make_shared<BlockSource>(block, static_cast<std::uint64_t>(a.int64(0))));
    });
    server = std::make_unique<Server>(std::move(config), std::move(methods),
                                      [](Session&) { return std::make_unique<SessionObject>(); });
    server->start();
  }
  ClientOptions options() const {
    ClientOptions o;
    o.port = server->port();
    o.user = "Lbench";
    o.filterIds = filterIds;
    o.filterSettings.pc1Key = kKey;
    return o;
  }
  std::vector<std::string> filterIds;
  std::unique_ptr<Server> server;
};

}  // namespace ostrel::rpc::bench
