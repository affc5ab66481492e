// GzipCompressor: turns a whole request body into one gzip member (RFC
// 1952), as sent with "Content-Encoding: gzip".
//
// libdeflate at level 1: on the agent's batch bodies it compresses at about
// 1.7 times zlib's speed at zlib's fastest level, and smaller (bench/
// gzip_bench.cc); the higher levels save a sixth more bytes for two and a
// half times the CPU. The output is a function of the input alone, so a
// body compressed again goes out byte for byte as before.
//
// The compressor's state and its output buffer are kept and reused: after
// the first call, Compress allocates only for a body larger than every
// earlier one. The buffer is a mapping of its own, the size of the largest
// body's bound, of which only the pages the output was written to are ever
// touched. Kept in the heap instead, it would sit above the bodies that are
// freed after it, and keep their memory from going back to the system.
//
// Not thread-safe: one object per thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "agents/common/base/status.h"

struct libdeflate_compressor;

namespace agent {

class GzipCompressor {
 public:
  static constexpr int kLevel = 1;

  GzipCompressor();
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // The gzip form of data in *out, which stays valid until the next call.
  // Fails only when memory cannot be had.
  Status Compress(std::string_view data, std::string_view* out);

 private:
  struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const;
  };
  struct Unmap {
    size_t size;
    void operator()(char* p) const;
  };
  std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor_;
  std::unique_ptr<char, Unmap> buffer_{nullptr, Unmap{0}};
};

}  // namespace agent
