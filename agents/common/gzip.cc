#include "agents/common/gzip.h"

#include <libdeflate.h>

#include <memory>

namespace agent {

void GzipCompressor::FreeCompressor::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

GzipCompressor::GzipCompressor() = default;
GzipCompressor::~GzipCompressor() = default;

Status GzipCompressor::Compress(std::string_view data, std::string_view* out) {
  if (!compressor_) {
    compressor_.reset(libdeflate_alloc_compressor(kLevel));
    if (!compressor_) return Status::Error("gzip: no memory for a compressor");
  }
  size_t bound = libdeflate_gzip_compress_bound(compressor_.get(), data.size());
  if (bound > capacity_) {
    // Not zeroed: only what the output is written to is touched.
    buffer_ = std::make_unique_for_overwrite<char[]>(bound);
    capacity_ = bound;
  }
  // libdeflate promises that the bound is enough; 0 would mean it was not.
  size_t n = libdeflate_gzip_compress(compressor_.get(), data.data(), data.size(), buffer_.get(), capacity_);
  if (n == 0) return Status::Error("gzip: the output outgrew its bound");
  *out = std::string_view(buffer_.get(), n);
  return Status();
}

}  // namespace agent
