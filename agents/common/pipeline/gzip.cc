#include "agents/common/pipeline/gzip.h"

#include <libdeflate.h>
#include <sys/mman.h>

#include <cerrno>
#include <string>

namespace agent {

void GzipCompressor::FreeCompressor::operator()(libdeflate_compressor* c) const {
  libdeflate_free_compressor(c);
}

void GzipCompressor::Unmap::operator()(char* p) const { ::munmap(p, size); }

GzipCompressor::GzipCompressor() = default;
GzipCompressor::~GzipCompressor() = default;

Status GzipCompressor::Compress(std::string_view data, std::string_view* out) {
  if (!compressor_) {
    compressor_.reset(libdeflate_alloc_compressor(kLevel));
    if (!compressor_) return Status::Error("gzip: no memory for a compressor");
  }
  size_t bound = libdeflate_gzip_compress_bound(compressor_.get(), data.size());
  size_t capacity = buffer_.get_deleter().size;
  // Allocated again only for a body larger than every earlier one. The
  // buffer is a mapping of its own, of which only the pages written to are
  // ever touched: kept in the heap, it would sit above the bodies freed
  // after it and keep their memory from going back to the system.
  if (bound > capacity) {
    buffer_.reset();
    void* p = ::mmap(nullptr, bound, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Status::FromErrno(errno, "gzip: mapping " + std::to_string(bound) + " bytes");
    buffer_ = std::unique_ptr<char, Unmap>(static_cast<char*>(p), Unmap{bound});
    capacity = bound;
  }
  // libdeflate promises that the bound is enough; 0 would mean it was not.
  size_t n = libdeflate_gzip_compress(compressor_.get(), data.data(), data.size(), buffer_.get(), capacity);
  if (n == 0) return Status::Error("gzip: the output outgrew its bound");
  *out = std::string_view(buffer_.get(), n);
  return Status();
}

}  // namespace agent
