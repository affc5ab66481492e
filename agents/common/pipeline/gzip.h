// GzipCompressor: turns a whole request body into one gzip member (RFC
// 1952), as sent with "Content-Encoding: gzip", with libdeflate at level 1:
// faster than zlib's fastest level and smaller (bench/gzip_bench.cc). The
// output is a function of the input alone, so a body compressed again goes
// out byte for byte as before. The compressor owns its state and its output
// buffer and reuses them from call to call. One object per thread.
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
