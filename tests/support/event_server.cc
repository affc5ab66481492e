/*
 * Runs the event-server binary as a child process, steers it through HTTP requests to its /control
 * paths, and reads what it received from the files it writes. Start fixes the port and URL that
 * the control calls use, so it has to succeed before any of them. Faults such as delays or error
 * statuses are set by a control request, while events and heartbeats are read from disk without
 * asking the server. A control request that fails is recorded as a failure of the running test.
 */
#include "tests/support/event_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace agent::testing {

namespace {

// libcurl may deliver a body in several calls, so each one appends. Returning anything but size *
// n would make it abort the transfer.
size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Complete lines only: the server may be writing the last one right now
// (stdio hands a long batch to the file in several writes).
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Text after the last line feed is left out: "a\nb\nc" gives "a" and "b", and "c" appears in a
  // later read once its line feed is there.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

// The value of a member of a flat JSON object of numbers, or 0.
int64_t Member(const JsonValue& v, const char* name) {
  // A missing member and one that is not a number both read as 0; a fraction is cut off.
  if (!v.is_object()) return 0;
  for (const auto& [key, value] : v.as_object()) {
    if (key == name && value.kind() == JsonValue::Kind::kNumber) {
      return static_cast<int64_t>(value.as_number());
    }
  }
  return 0;
}

}  // namespace

std::string EventServer::BinaryPath() { return std::string(AGENT_BINARY_DIR) + "/tools/event-server"; }

EventServer::EventServer() : EventServer(Options()) {}

EventServer::EventServer(Options options) : options_(std::move(options)) {
  // ADD_FAILURE does not stop the test, which therefore has to check for itself that the server
  // started before relying on it.
  if (!Start(0)) ADD_FAILURE() << "event-server did not start; log:\n" << ReadFileOrEmpty(log_path());
}

EventServer::~EventServer() { Stop(); }

bool EventServer::Start(int port) {
  std::string port_file = dir_.Path("port");
  // A port file left by an earlier run would end the wait below at once, before the new child
  // listens.
  std::remove(port_file.c_str());
  Subprocess::Options o;
  o.argv = {BinaryPath(),
            "--listen=127.0.0.1:" + std::to_string(port),
            "--api-key-file=" + dir_.Write("api-key", options_.api_key + "\n"),
            "--events-out=" + events_path(),
            "--heartbeats-out=" + heartbeats_path(),
            "--port-file=" + port_file};
  // TLS needs both the certificate and the key; with only one of them the server is started for
  // plain HTTP, and the client CA is ignored.
  bool tls = !options_.tls_cert.empty() && !options_.tls_key.empty();
  if (tls) {
    o.argv.push_back("--tls-cert=" + options_.tls_cert);
    o.argv.push_back("--tls-key=" + options_.tls_key);
    if (!options_.tls_client_ca.empty()) o.argv.push_back("--tls-client-ca=" + options_.tls_client_ca);
  }
  if (options_.max_body_bytes > 0) o.argv.push_back("--max-body-bytes=" + std::to_string(options_.max_body_bytes));
  if (options_.max_inflated_bytes > 0) {
    o.argv.push_back("--max-inflated-bytes=" + std::to_string(options_.max_inflated_bytes));
  }
  if (options_.record_requests) o.argv.push_back("--requests-out=" + requests_path());
  if (options_.threads > 0) o.argv.push_back("--threads=" + std::to_string(options_.threads));
  o.stdout_mode = Subprocess::Stream::kNull;
  o.stderr_mode = Subprocess::Stream::kFile;
  o.stderr_path = log_path();
  std::unique_ptr<Subprocess> child;
  if (!Subprocess::Start(o, &child).ok()) return false;
  // The server writes the port file (by rename) only once it listens.
  bool up = WaitFor(
      [&] {
        int status;
        // A child that has already exited ends the wait early too. The port file is then empty,
        // atoi gives 0, and the port check below reports the failure without the full 10 seconds
        // passing.
        return !ReadFileOrEmpty(port_file).empty() ||
               child->WaitUntil(std::chrono::steady_clock::now(), &status);
      },
      std::chrono::seconds(10));
  port_ = std::atoi(ReadFileOrEmpty(port_file).c_str());
  if (!up || port_ <= 0) return false;
  url_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  // Set only on success, so after a failed first start Stop finds nothing to do.
  child_ = std::move(child);
  return true;
}

// Gives the child 5 seconds to end on SIGTERM, then kills and reaps it. With no child it does
// nothing, so a test may stop the server before the destructor does.
void EventServer::Stop() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  int status;
  if (!child_->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(5), &status)) {
    child_->Signal(SIGKILL);
    child_->Wait();
  }
  child_.reset();
}

bool EventServer::Restart() {
  Stop();
  // Asking for the port of the previous run keeps the URL the same, so an agent configured with it
  // can reach the restarted server.
  return Start(port_);
}

// Sends one request and returns the body of a 200 answer. Any other outcome records a test failure
// and returns "", so callers need no error handling of their own beyond coping with an empty body.
std::string EventServer::Control(const std::string& method, const std::string& path_and_query) {
  std::string body;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ADD_FAILURE() << "curl_easy_init failed";
    return body;
  }
  std::string url = url_ + path_and_query;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters in a test process with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The test server's certificate is whatever the test made; the control
  // channel does not need to trust it.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  if (!options_.control_cert.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, options_.control_cert.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, options_.control_key.c_str());
  }
  // Setting POSTFIELDS is what makes libcurl send a POST; the parameters themselves travel in the
  // query. Any other method goes out as a GET.
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(curl);
  // Stays 0 when no response arrived, so the failure message tells a transport error from a
  // refused request.
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK || code != 200) {
    ADD_FAILURE() << method << " " << url << ": " << curl_easy_strerror(rc) << ", status " << code;
    return "";
  }
  return body;
}

EventServerStats EventServer::Stats() {
  JsonValue v;
  EventServerStats s;
  // An answer that cannot be parsed leaves the counters at their initial values.
  if (!ParseJson(Control("GET", "/control/stats"), &v).ok()) return s;
  s.events = Member(v, "events");
  s.batches = Member(v, "batches");
  s.heartbeats = Member(v, "heartbeats");
  s.requests = Member(v, "requests");
  s.rejected = Member(v, "rejected");
  s.connections = Member(v, "connections");
  s.event_bytes = Member(v, "event_bytes");
  return s;
}

void EventServer::Fail(int status, int count, const std::string& retry_after) {
  std::string query = "/control/fail?status=" + std::to_string(status) + "&count=" + std::to_string(count);
  if (!retry_after.empty()) {
    query += "&retry_after=";
    // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
    // may hold.
    for (unsigned char c : retry_after) {
      if (std::isalnum(c)) {
        query.push_back(static_cast<char>(c));
      } else {
        // Room for "%", two hex digits and the NUL. The comma and space of an HTTP date become %2C
        // and %20.
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        query += hex;
      }
    }
  }
  Control("POST", query);
}

void EventServer::Delay(std::chrono::milliseconds delay, int count) {
  Control("POST", "/control/delay?ms=" + std::to_string(delay.count()) +
                      "&count=" + std::to_string(count));
}

void EventServer::Hang(int count) { Control("POST", "/control/hang?count=" + std::to_string(count)); }

void EventServer::Redirect(const std::string& to, int count) {
  // Escaped because a bare & in the target would start a new query parameter; it is sent as %26.
  Control("POST", "/control/redirect?to=" + Escape(to) + "&count=" + std::to_string(count));
}

void EventServer::Reset(int count) { Control("POST", "/control/reset?count=" + std::to_string(count)); }

void EventServer::Clear() { Control("POST", "/control/clear"); }

std::vector<std::string> EventServer::EventLines() const {
  // Read from the file, so the lines can still be had after Stop.
  return Lines(ReadFileOrEmpty(events_path()));
}

std::vector<JsonValue> EventServer::Events() const {
  std::vector<JsonValue> events;
  for (const std::string& line : EventLines()) {
    JsonValue v;
    Status s = ParseJson(line, &v);
    // A line that does not parse fails the test but still adds an entry, so positions match those
    // of EventLines.
    EXPECT_TRUE(s.ok()) << s.message() << " in " << line;
    events.push_back(std::move(v));
  }
  return events;
}

std::vector<std::string> EventServer::Heartbeats() const {
  return Lines(ReadFileOrEmpty(heartbeats_path()));
}

bool EventServer::WaitForEvents(size_t n, std::chrono::milliseconds timeout) const {
  // Each check rereads the whole file and counts complete lines only, so a batch still being
  // written counts up to its last finished line.
  return WaitFor([&] { return EventLines().size() >= n; }, timeout);
}

std::map<std::string, std::string> EventServer::LastHeaders() {
  std::map<std::string, std::string> headers;
  JsonValue v;
  if (!ParseJson(Control("GET", "/control/last-headers"), &v).ok() || !v.is_object()) {
    return headers;
  }
  for (const auto& [name, value] : v.as_object()) {
    // Members that are not strings are skipped.
    if (value.is_string()) headers[name] = value.as_string();
  }
  return headers;
}

}  // namespace agent::testing
