#include "agents/common/pipeline/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace agent {
namespace {

// Inflates one whole gzip member as a strict receiver does: the stream must
// end (its CRC-32 and length checked) exactly at the end of the input.
bool Gunzip(std::string_view gz, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  out->clear();
  int rc;
  do {
    char chunk[1 << 14];
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out->append(chunk, sizeof chunk - z.avail_out);
  } while (rc == Z_OK);
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

std::string Random(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string Json(size_t events) {
  std::string s = "[";
  for (size_t i = 0; i < events; ++i) {
    if (i > 0) s += ',';
    s += R"({"@timestamp":"2026-12-16T13:00:00.)" + std::to_string(100000 + i) +
         R"(Z","AuditRaw":"type=SYSCALL msg=audit(1765890000.123:)" + std::to_string(i) +
         R"(): arch=c000003e syscall=59 success=yes","Channel":"auditd","Provider":"auditd","agent.id":"a1"})";
  }
  return s + "]";
}

// One compressor for every case, in this order, so that its reused buffer
// meets bodies larger and smaller than the ones before.
TEST(GzipCompressorTest, EveryBodyInflatesBackWhateverItsSizeAndTheBodiesBeforeIt) {
  const std::vector<std::string> bodies = {
      Json(100),
      "",
      "[",
      Random(3 << 20, 1),  // incompressible: the output is larger than the input
      Json(1),
      std::string(5 << 20, 'x'),
      Json(1000),
  };
  GzipCompressor gzip;
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(i);
    std::string_view gz;
    ASSERT_TRUE(gzip.Compress(bodies[i], &gz).ok());
    std::string back;
    ASSERT_TRUE(Gunzip(gz, &back));
    EXPECT_TRUE(back == bodies[i]);
  }
}

TEST(GzipCompressorTest, SameBodyGivesTheSameBytesAgain) {
  const std::string body = Json(200);
  GzipCompressor gzip, other;
  std::string_view gz;
  ASSERT_TRUE(gzip.Compress(body, &gz).ok());
  const std::string first(gz);
  EXPECT_LT(first.size(), body.size() / 4);
  ASSERT_TRUE(gzip.Compress(Json(3), &gz).ok());
  ASSERT_TRUE(gzip.Compress(body, &gz).ok());
  EXPECT_EQ(gz, first);
  ASSERT_TRUE(other.Compress(body, &gz).ok());
  EXPECT_EQ(gz, first);
}

}  // namespace
}  // namespace agent
