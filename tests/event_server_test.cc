// The development event server as the tests and the demo use it: what it
// stores, what it rejects, and its fault switches, over real HTTP.

#include "tests/support/event_server.h"
#include "tests/support/loopback.h"

#include <zlib.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/common/base/scoped_fd.h"

namespace agent::testing {
namespace {

// Drives a separately running event server through libcurl and compares what it answers with what
// it stored and counted. Most tests start a server of their own, post bodies with Post or PostOn,
// then read the stored lines, heartbeats and counters back through the EventServer object. A Reply
// keeps curl's result apart from the HTTP status, since several faults end a request without any
// status. Gzip and GzipOfZeros make the compressed bodies. The order of posts matters wherever a
// test compares stored lines, because they are expected in the order of arrival.
struct Reply {
  CURLcode rc = CURLE_OK;
  // Stays 0 when the connection ended before an answer came, so a transport failure cannot pass
  // for a 200.
  long status = 0;
  // Filled only for a redirect answer; curl reports the absolute URL it would have gone to next.
  std::string location;
};

// Returning the full byte count tells curl that the data was taken; any smaller number would abort
// the transfer with a write error. Without a callback curl would print the answer to stdout.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// encoding: the Content-Encoding header's value, none when empty. Posts
// on curl's connection when it has one open to the server; as JSON, as the
// agent does.
Reply PostOn(CURL* curl, const std::string& url, const std::string& body, const std::string& key,
             const std::string& encoding = "") {
  Reply r;
  std::string auth = "Authorization: Bearer " + key;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string coding = "Content-Encoding: " + encoding;
  if (!encoding.empty()) headers = curl_slist_append(headers, coding.c_str());
  // Options stay on a handle between calls, so everything that differs from one request to the
  // next is set again here.
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Limits the whole request, not just the connect. The fault tests lean on it: a hung server or
  // an answer delayed by 5 s must come back as a timeout after 2 s.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 2L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Given explicitly because gzip bodies contain NUL bytes; curl would otherwise measure the body
  // with strlen and send only its start.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  // curl keeps this pointer and does not copy the data, so body has to outlive the perform call
  // below.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  r.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  char* location = nullptr;
  // Redirects are not followed, as that option is left off, so the caller sees the 307 itself. The
  // string belongs to the handle and is copied before the handle can be reused or cleaned up.
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) r.location = location;
  // Only after the transfer, since curl reads the list while it performs. The handle still points
  // at the freed list, which is harmless as long as the next request sets its own first, as PostOn
  // does.
  curl_slist_free_all(headers);
  return r;
}

// Uses a fresh handle, and so a fresh connection, for each request. Tests that care about
// connection reuse call PostOn with a handle they keep.
Reply Post(const std::string& url, const std::string& body, const std::string& key,
           const std::string& encoding = "") {
  CURL* curl = curl_easy_init();
  Reply r = PostOn(curl, url, body, key, encoding);
  curl_easy_cleanup(curl);
  return r;
}

std::string Gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // zlib format.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst case for this stream's settings, so a single deflate call with
  // Z_FINISH has room to reach the end of the stream.
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // avail_out now holds the unused room; what remains is exactly the gzip member.
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// bytes zeros, gzip-compressed without holding them: about a thousandth of
// their size.
std::string GzipOfZeros(size_t bytes) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // One block of 1 MiB is fed again and again, so the memory used depends on the compressed size
  // and not on the number of zeros asked for.
  const std::string zeros(1 << 20, '\0');
  std::string out;
  char chunk[1 << 16];
  for (size_t left = bytes;;) {
    const size_t n = std::min(left, zeros.size());
    left -= n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    // The last block, which may be short or empty, carries Z_FINISH so that zlib writes the
    // trailer. For 1 GiB that is block 1024, the one that brings left to 0.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    // A full chunk means zlib may hold more output, or input it has not yet taken, so it is called
    // again before next_in is replaced. On the last block the loop also runs until the stream
    // reports its end.
    do {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      rc = deflate(&z, flush);
      out.append(chunk, sizeof chunk - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    if (left == 0) break;
  }
  deflateEnd(&z);
  return out;
}

// The key comes from a file, never from the command line, where every user
// of the host could read it.
TEST(EventServerTest, RefusesToStartWithoutAKeyFile) {
  TempDir dir;
  const std::string missing = dir.Path("missing");
  // A file with nothing but a line feed counts as holding no key, so the line end is not taken for
  // part of one.
  const std::string empty = dir.Write("empty", "\n");
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "--api-key-file is required"},
      {{"--api-key-file=" + missing}, "cannot read " + missing},
      {{"--api-key-file=" + empty}, empty + " holds no key"},
      {{"--api-key=k"}, "unknown flag --api-key"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {EventServer::BinaryPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Subprocess::Options o{.argv = argv, .stdout_mode = Subprocess::Stream::kNull,
                          .stderr_mode = Subprocess::Stream::kFile, .stderr_path = dir.Path("err")};
    std::unique_ptr<Subprocess> child;
    ASSERT_TRUE(Subprocess::Start(o, &child).ok());
    // The child must have ended before its stderr file is read. Checking WIFEXITED first keeps a
    // death by signal from passing for exit status 2.
    int status = child->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.says;
    EXPECT_THAT(dir.Read("err"), ::testing::HasSubstr("event-server: " + c.says + "\n")) << c.says;
  }
}

TEST(EventServerTest, StoresEachElementAsReceivedOneLineEach) {
  EventServer server;
  ASSERT_TRUE(server.started());
  // The spaces and line feeds between elements are dropped, while those inside an element are
  // kept, as in {"a": 1}. The comma and brackets inside the string of b must not split or close
  // anything.
  EXPECT_EQ(Post(server.url() + "/v1/events",
                 " [ {\"a\": 1} ,{\"b\":\"x,]}\\\"\"},\n{\"c\":[1,{\"d\":[]}]} ] ", "test-key")
                .status,
            200);
  // A path prefix before /v1/events is accepted too, as for a server mounted below another path.
  EXPECT_EQ(Post(server.url() + "/ingest/v1/events", "[{\"e\":true}]", "test-key").status, 200);
  EXPECT_EQ(Post(server.url() + "/v1/events", "[]", "test-key").status, 200);
  // Backslash runs before a quote: even ends the string, odd escapes it.
  const std::string slashes = "{\"f\":\"x\\\\\",\"g\":\"\\\\\\\"]\"}";
  EXPECT_EQ(Post(server.url() + "/v1/events", "[" + slashes + "," + slashes + "]", "test-key").status, 200);
  EXPECT_THAT(server.EventLines(),
              ::testing::ElementsAre("{\"a\": 1}", "{\"b\":\"x,]}\\\"\"}", "{\"c\":[1,{\"d\":[]}]}",
                                     "{\"e\":true}", slashes, slashes));
  EXPECT_EQ(Post(server.url() + "/v1/heartbeat", "{\"agent.id\":\"a1\"}", "test-key").status, 200);
  EXPECT_THAT(server.Heartbeats(), ::testing::ElementsAre("{\"agent.id\":\"a1\"}"));
  EventServerStats s = server.Stats();
  // Three elements, one, none and two make 6. The empty array adds no event but still counts as a
  // batch, which gives 4, and the heartbeat is the fifth request.
  EXPECT_EQ(s.events, 6);
  EXPECT_EQ(s.batches, 4);
  EXPECT_EQ(s.heartbeats, 1);
  EXPECT_EQ(s.requests, 5);
  EXPECT_EQ(s.rejected, 0);
}

TEST(EventServerTest, RejectsBadBodiesAndKeysWithoutStoring) {
  EventServer server;
  ASSERT_TRUE(server.started());
  struct Case {
    const char* body;
    const char* key;
    // One fault per case: a comma before the closing bracket, an object where an array is due, a
    // number among the objects, a byte that is not UTF-8, and two wrong keys. A batch is refused
    // as a whole, so the good first element of the first and third cases must not be stored
    // either.
    long status;
  } cases[] = {
      {"[{\"a\":1},]", "test-key", 400},  {"{\"a\":1}", "test-key", 400},
      {"[{\"a\":1}, 2]", "test-key", 400}, {"[{\"a\":\"\xff\"}]", "test-key", 400},
      {"[{\"a\":1}]", "test-kez", 401},   {"[{\"a\":1}]", "", 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post(server.url() + "/v1/events", c.body, c.key).status, c.status) << c.body;
  }
  EXPECT_TRUE(server.EventLines().empty());
  EXPECT_EQ(server.Stats().rejected, 6);
}

TEST(EventServerTest, StoresGzipBodiesAsThePlainOnesTheyInflateTo) {
  EventServer server;
  ASSERT_TRUE(server.started());
  const std::string body = "[{\"a\":\"x,]}\\\"\"},\n{\"b\":[1,{\"c\":\"\u00e9\"}]}]";
  const std::vector<std::string> stored = {"{\"a\":\"x,]}\\\"\"}", "{\"b\":[1,{\"c\":\"\u00e9\"}]}"};
  struct Case {
    std::string body;
    std::string encoding;
  } cases[] = {
      {body, ""},
      {Gzip(body), "gzip"},
      {Gzip(body), "GZIP"},
      // Members one after the other, as `gzip` writes concatenated files.
      {Gzip(body.substr(0, 9)) + Gzip(body.substr(9)), "gzip"},
      {body, "identity"},
  };
  std::vector<std::string> want;
  // Sums the bodies as sent, so compressed ones count with their compressed size; event_bytes is
  // compared with this and not with the inflated size.
  int64_t wire = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Post(server.url() + "/v1/events", c.body, "test-key", c.encoding).status, 200) << c.encoding;
    want.insert(want.end(), stored.begin(), stored.end());
    wire += static_cast<int64_t>(c.body.size());
  }
  EXPECT_EQ(server.EventLines(), want);
  EXPECT_EQ(Post(server.url() + "/v1/heartbeat", Gzip("{\"agent.id\":\"a1\"}"), "test-key", "gzip").status, 200);
  EXPECT_THAT(server.Heartbeats(), ::testing::ElementsAre("{\"agent.id\":\"a1\"}"));
  EXPECT_EQ(server.LastHeaders()["content-encoding"], "gzip");
  EventServerStats s = server.Stats();
  // The heartbeat posted just before counts neither as a batch nor towards event_bytes.
  EXPECT_EQ(s.batches, 5);
  EXPECT_EQ(s.event_bytes, wire);
  EXPECT_EQ(s.rejected, 0);
}

TEST(EventServerTest, RejectsGzipThatIsNotWholeAndOtherCodings) {
  EventServer server;
  ASSERT_TRUE(server.started());
  const std::string gz = Gzip("[{\"a\":1},{\"b\":2}]");
  std::string bad_crc = gz;
  // A gzip member ends with 8 bytes, the CRC-32 and then the length, so this flips a bit in the
  // first byte of the CRC while the data still inflates properly.
  bad_crc[gz.size() - 8] ^= 1;
  std::string bad_data = gz;
  // The gzip header Gzip writes is 10 bytes long, so byte 12 lies in the compressed data.
  bad_data[12] ^= 0x55;
  struct Case {
    const char* what;
    std::string body;
    std::string encoding;
    long status;
  } cases[] = {
      {"trailer cut short", gz.substr(0, gz.size() - 4), "gzip", 400},
      {"no trailer", gz.substr(0, gz.size() - 8), "gzip", 400},
      {"cut in the data", gz.substr(0, gz.size() / 2), "gzip", 400},
      {"CRC-32 wrong", bad_crc, "gzip", 400},
      {"data damaged", bad_data, "gzip", 400},
      {"bytes after the member", gz + "x", "gzip", 400},
      {"plain JSON said to be gzip", "[{\"a\":1}]", "gzip", 400},
      {"empty", "", "gzip", 400},
      {"gzip of what is not an array", Gzip("{\"a\":1}"), "gzip", 400},
      {"another coding", gz, "br", 415},
      {"gzip not said", gz, "", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Post(server.url() + "/v1/events", c.body, "test-key", c.encoding).status, c.status) << c.what;
  }
  EXPECT_TRUE(server.EventLines().empty());
  // Taken from the table's size, so a case added to it must also be one the server refuses.
  EXPECT_EQ(server.Stats().rejected, static_cast<int64_t>(std::size(cases)));
}

// As a proxy in front of a server limits bodies: by what comes over the wire.
TEST(EventServerTest, BodyLimitAppliesToTheCompressedSize) {
  EventServer::Options options;
  options.max_body_bytes = 1000;
  EventServer server(options);
  ASSERT_TRUE(server.started());
  const std::string compressible = "[{\"a\":\"" + std::string(5000, 'x') + "\"}]";
  std::string incompressible = "[{\"a\":\"";
  // Takes the top four bits of a generator that wraps at 32 bits as one hex digit. Each digit
  // carries about 4 bits, so 2500 of them need some 1250 bytes even when compressed, above the
  // limit of 1000. The fixed start value makes every run send the same body.
  for (uint32_t i = 0, x = 1; i < 2500; ++i, x = x * 1103515245 + 12345) incompressible += "0123456789abcdef"[x >> 28];
  incompressible += "\"}]";
  // Guards the setup: if the text did compress below the limit, the 413 expected further down
  // would be wrong.
  ASSERT_GT(Gzip(incompressible).size(), 1000u);
  EXPECT_EQ(Post(server.url() + "/v1/events", compressible, "test-key").status, 413);
  EXPECT_EQ(Post(server.url() + "/v1/events", Gzip(compressible), "test-key", "gzip").status, 200);
  EXPECT_EQ(Post(server.url() + "/v1/events", Gzip(incompressible), "test-key", "gzip").status, 413);
  // Only the compressible body sent as gzip got in; the same text sent plain is 5010 bytes and was
  // refused.
  EXPECT_EQ(server.Stats().events, 1);
}

// A gzip body of a few KB can inflate to gigabytes: the server stops at its
// bound and answers 413, holding no more than the bound meanwhile.
TEST(EventServerTest, InflatedSizeIsBounded) {
  EventServer::Options options;
  options.max_inflated_bytes = 1 << 20;
  EventServer server(options);
  ASSERT_TRUE(server.started());
  // The JSON around the x's takes 10 bytes, 7 before and 3 after, so the result is exactly as long
  // as asked. Sizes below 10 would wrap around.
  auto array_of = [](size_t bytes) { return "[{\"a\":\"" + std::string(bytes - 10, 'x') + "\"}]"; };
  ASSERT_EQ(array_of(1 << 20).size(), 1u << 20);
  // 1 GiB of zeros in about 1 MB of gzip.
  const std::string bomb = GzipOfZeros(size_t{1} << 30);
  ASSERT_LT(bomb.size(), 2u << 20);
  const struct {
    const char* what;
    std::string body;
    long status;
  } cases[] = {
      {"exactly the bound", Gzip(array_of(1 << 20)), 200},
      {"a byte over", Gzip(array_of((1 << 20) + 1)), 413},
      {"over the bound in two members", Gzip(array_of(1 << 20).substr(0, 600000)) +
                                            Gzip(array_of(1 << 20).substr(600000) + " "), 413},
      {"a bomb", bomb, 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Post(server.url() + "/v1/events", c.body, "test-key", "gzip").status, c.status) << c.what;
  }
  EXPECT_EQ(server.Stats().events, 1);
  EXPECT_EQ(server.Stats().rejected, 3);
  // A plain body is not bounded by it.
  EXPECT_EQ(Post(server.url() + "/v1/events", array_of(2 << 20), "test-key").status, 200);

  // The default bound, 64 MiB, takes the bomb no further than that.
  EventServer unbounded;
  ASSERT_TRUE(unbounded.started());
  EXPECT_EQ(Post(unbounded.url() + "/v1/events", bomb, "test-key", "gzip").status, 413);
  // Read while the server still runs, because its /proc entry goes away with it.
  const std::string status = ReadFileOrEmpty("/proc/" + std::to_string(unbounded.pid()) + "/status");
  const size_t at = status.find("VmHWM:");
  ASSERT_NE(at, std::string::npos);
  // VmHWM is the peak resident size in KiB, so this allows 256 MiB, a quarter of what the whole
  // body would inflate to. The offset of 6 skips the label, and stoll skips the blanks after it.
  EXPECT_LT(std::stoll(status.substr(at + 6)), 256 * 1024) << "KiB";
}

TEST(EventServerTest, FaultsApplyToTheNextRequestsOnly) {
  EventServer server;
  ASSERT_TRUE(server.started());
  std::string url = server.url() + "/v1/events";

  // The fault is used up by the two posts that follow; the third is served normally and is the
  // only one stored.
  server.Fail(503, 2);
  EXPECT_EQ(Post(url, "[{}]", "test-key").status, 503);
  EXPECT_EQ(Post(url, "[{}]", "test-key").status, 503);
  EXPECT_EQ(Post(url, "[{}]", "test-key").status, 200);
  EXPECT_EQ(server.Stats().events, 1);

  server.Reset();
  // The connection closes without a single byte of an answer, which curl reports differently from
  // a timeout or a refused connect.
  EXPECT_EQ(Post(url, "[{}]", "test-key").rc, CURLE_GOT_NOTHING);

  server.Hang();
  EXPECT_EQ(Post(url, "[{}]", "test-key").rc, CURLE_OPERATION_TIMEDOUT);

  // Given only scheme, host and port; the server adds the path of the request, as the location
  // checked below shows.
  server.Redirect("http://localhost:" + std::to_string(server.port()));
  Reply r = Post(url, "[{}]", "test-key");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.location, "http://localhost:" + std::to_string(server.port()) + "/v1/events");

  // Stored first, then the answer is lost to the client's time limit.
  server.Delay(std::chrono::seconds(5));
  EXPECT_EQ(Post(url, "[{\"late\":1}]", "test-key").rc, CURLE_OPERATION_TIMEDOUT);
  // The second event is the late one, the first being the post answered 200 above. The wait is
  // needed because the client has already given up and no answer tells when the batch was stored.
  EXPECT_TRUE(server.WaitForEvents(2, std::chrono::seconds(5)));

  // Clear must both drop the five pending failures and set the counters back, so the post after it
  // succeeds and is counted as request 1.
  server.Fail(500, 5);
  server.Clear();
  EXPECT_EQ(Post(url, "[{}]", "test-key").status, 200);
  EXPECT_EQ(server.Stats().requests, 1);
}

// What one request leaves behind on a connection, in the buffers of the
// thread that serves it, must not reach the next: a large batch (read over
// many receives; over 1 MiB, so that curl first asks for a "100 Continue")
// followed by smaller ones, rejected ones between them.
TEST(EventServerTest, ServesManyRequestsOfAnySizeOnOneConnection) {
  EventServer server;
  ASSERT_TRUE(server.started());
  std::vector<std::string> large;
  std::string large_body = "[";
  for (int i = 0; i < 4500; i++) {
    // Each element carries a comma, brackets and an escaped quote inside a string, plus a nested
    // object, so an element boundary found wrongly anywhere in the batch shows up as a different
    // line. The lengths vary, so elements do not line up with receive boundaries.
    large.push_back("{\"i\":" + std::to_string(i) + ",\"s\":\"x,]}\\\"" + std::string(200 + i % 50, 'y') +
                    "\",\"n\":{\"a\":[" + std::to_string(i) + ",{\"b\":\"}\"}]}}");
    // Every seventh separator has blanks and a line feed around the comma, which must not end up
    // in the stored lines.
    if (i > 0) large_body += i % 7 == 0 ? " ,\n " : ",";
    large_body += large.back();
  }
  large_body += "]";
  ASSERT_GT(large_body.size(), 1u << 20);
  struct Step {
    std::string body;
    std::string encoding;
    std::string key;
    long status;
    std::vector<std::string> stored;
  } steps[] = {
      {large_body, "", "test-key", 200, large},
      {"[{\"a\":1}]", "", "wrong-key", 401, {}},
      {"[{\"a\":2}]", "", "test-key", 200, {"{\"a\":2}"}},
      {Gzip(large_body), "gzip", "test-key", 200, large},
      {"[{\"a\":3}, {\"b\":4}]", "", "test-key", 200, {"{\"a\":3}", "{\"b\":4}"}},
      {"[{\"a\":5}", "", "test-key", 400, {}},
      {"[{\"a\":6}]", "", "test-key", 200, {"{\"a\":6}"}},
  };
  // One handle for the whole test, since curl keeps the connection open in it between requests.
  CURL* curl = curl_easy_init();
  std::vector<std::string> want;
  for (const Step& step : steps) {
    EXPECT_EQ(PostOn(curl, server.url() + "/v1/events", step.body, step.key, step.encoding).status, step.status)
        << step.body.substr(0, 40);
    want.insert(want.end(), step.stored.begin(), step.stored.end());
  }
  EXPECT_EQ(PostOn(curl, server.url() + "/v1/heartbeat", "{\"agent.id\":\"a1\"}", "test-key").status, 200);
  curl_easy_cleanup(curl);
  // A plain comparison, so a mismatch does not print thousands of long lines.
  EXPECT_TRUE(server.EventLines() == want);
  EXPECT_THAT(server.Heartbeats(), ::testing::ElementsAre("{\"agent.id\":\"a1\"}"));
  EventServerStats s = server.Stats();
  EXPECT_EQ(s.events, static_cast<int64_t>(want.size()));
  EXPECT_EQ(s.requests, static_cast<int64_t>(std::size(steps)) + 1);
  EXPECT_EQ(s.rejected, 2);
  // Shows that the 401 and the 400 left the connection open; had the server closed it, curl would
  // have connected again and the later steps would prove nothing about reuse.
  EXPECT_EQ(s.connections, 1);
}

// Batches that arrive at once on several connections are stored each whole,
// its lines together and in order, and all of them counted.
TEST(EventServerTest, StoresBatchesFromManyConnectionsEachWhole) {
  EventServer server;
  ASSERT_TRUE(server.started());
  constexpr int kConnections = 4, kBatches = 10, kEvents = 400;
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int c = 0; c < kConnections; c++) {
    // c is captured by value because the loop changes it while the threads run. Each thread needs
    // its own curl handle, which must not be used from two threads at once.
    clients.emplace_back([&, c] {
      CURL* curl = curl_easy_init();
      for (int b = 0; b < kBatches; b++) {
        std::string body = "[";
        for (int i = 0; i < kEvents; i++) {
          if (i > 0) body += ",";
          body += "{\"c\":" + std::to_string(c) + ",\"b\":" + std::to_string(b) + ",\"i\":" + std::to_string(i) +
                  ",\"pad\":\"" + std::string(100, 'p') + "\"}";
        }
        body += "]";
        // Failures are only counted here and checked after the join.
        if (PostOn(curl, server.url() + "/v1/events", body, "test-key").status != 200) refused++;
      }
      curl_easy_cleanup(curl);
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(refused, 0);
  std::vector<std::string> lines = server.EventLines();
  // Must hold before the loop below, which reads kEvents lines from each batch start without
  // checking the end again.
  ASSERT_EQ(lines.size(), size_t{kConnections * kBatches * kEvents});
  std::vector<int> next_batch(kConnections, 0);
  for (size_t at = 0; at < lines.size(); at += kEvents) {
    int c = -1, b = -1, i = -1;
    ASSERT_EQ(std::sscanf(lines[at].c_str(), "{\"c\":%d,\"b\":%d,\"i\":%d", &c, &b, &i), 3) << lines[at];
    // Also protects the index into next_batch on the next line.
    ASSERT_TRUE(c >= 0 && c < kConnections) << lines[at];
    // A client waits for each answer before it sends the next batch, so its own batches are stored
    // in the order 0 to 9. Batches of different connections may come in any order.
    EXPECT_EQ(b, next_batch[c]++) << "connection " << c;
    for (int k = 0; k < kEvents; k++) {
      ASSERT_EQ(lines[at + k], "{\"c\":" + std::to_string(c) + ",\"b\":" + std::to_string(b) +
                                   ",\"i\":" + std::to_string(k) + ",\"pad\":\"" + std::string(100, 'p') + "\"}");
    }
  }
  EventServerStats s = server.Stats();
  EXPECT_EQ(s.events, kConnections * kBatches * kEvents);
  EXPECT_EQ(s.batches, kConnections * kBatches);
  EXPECT_EQ(s.connections, kConnections);
}

// A client may send its next request before the answer to the last one;
// what arrived of it with the last one waits for it.
TEST(EventServerTest, AnswersRequestsThatArriveTogether) {
  EventServer server;
  ASSERT_TRUE(server.started());
  auto request = [](const std::string& body) {
    return "POST /v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer test-key\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string both = request("[{\"n\":1}]") + request("[{\"n\":2},{\"n\":3}]");
  ScopedFd sock = ConnectToLoopback(server.port());
  ASSERT_GE(sock.get(), 0);
  // Both requests go out in one send on a raw socket, which PostOn cannot do as it waits for each
  // answer. MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would
  // end the test program.
  ASSERT_EQ(send(sock.get(), both.data(), both.size(), MSG_NOSIGNAL), static_cast<ssize_t>(both.size()));
  std::string answers;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto count = [&answers] {
    size_t n = 0;
    // Searches everything received so far each time, so a status line split between two receives
    // is still found.
    for (size_t at = 0; (at = answers.find("HTTP/1.1 200 OK", at)) != std::string::npos; at++) n++;
    return n;
  };
  while (count() < 2 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{sock.get(), POLLIN, 0};
    // Nothing to read within 100 ms, or an interrupted poll: go back and look at the deadline
    // again.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(sock.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answers.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(count(), 2u) << answers;
  EXPECT_THAT(server.EventLines(), ::testing::ElementsAre("{\"n\":1}", "{\"n\":2}", "{\"n\":3}"));
}

TEST(EventServerTest, RecordsTheLastRequestsHeaders) {
  EventServer server;
  ASSERT_TRUE(server.started());
  // The key differs from the one the other tests use and the status is left unchecked: the point
  // is that the headers are recorded as sent.
  Post(server.url() + "/x/v1/heartbeat", "{}", "k2");
  auto h = server.LastHeaders();
  // The request line is kept under the names :method and :path, and header names are looked up in
  // lower case.
  EXPECT_EQ(h[":method"], "POST");
  EXPECT_EQ(h[":path"], "/x/v1/heartbeat");
  EXPECT_EQ(h["authorization"], "Bearer k2");
  EXPECT_EQ(h["content-length"], "2");
}

TEST(EventServerTest, RestartKeepsPortAndFiles) {
  EventServer server;
  ASSERT_TRUE(server.started());
  // Built once, before the stop, so the last post reaches the server only if it comes back on the
  // same port.
  std::string url = server.url() + "/v1/events";
  EXPECT_EQ(Post(url, "[{\"n\":1}]", "test-key").status, 200);
  server.Stop();
  EXPECT_EQ(Post(url, "[{\"n\":2}]", "test-key").rc, CURLE_COULDNT_CONNECT);
  ASSERT_TRUE(server.Restart());
  EXPECT_EQ(Post(url, "[{\"n\":3}]", "test-key").status, 200);
  // The first event survives the restart because the file is added to and not started afresh; the
  // second met a refused connection and was not stored.
  EXPECT_THAT(server.EventLines(), ::testing::ElementsAre("{\"n\":1}", "{\"n\":3}"));
}

}  // namespace
}  // namespace agent::testing
