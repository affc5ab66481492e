// agent-e2e-bench: the release agent as a process, end to end, against the
// development event server on loopback.
//
// Audit: a seeded mix of audit lines (bench/audit_mix.h) in a log file that
// the agent ships from offset 0. Journal: entries written into a real
// systemd-journald (one is started, with its rate limit off, when none runs)
// and replayed from a saved cursor just before them, by each journal reader
// in turn (journalctl's, then the native one, alternating), so that the two
// are compared on the same entries in the same run. Each run measures,
// until the server holds every event:
//   events/s      events stored per second, from the first stored batch to
//                 the last full one (the agent's first audit pass waits 1 s
//                 for its timer, and a short last batch for the batch timer;
//                 those waits are not the agent's speed)
//   wall          agent start to the last event stored, both waits included
//   cpu s/M       the agent's utime+stime per million events, read from
//                 /proc/PID/stat just before it is stopped (start-up and
//                 idle time included), and of it the kernel's share
//   VmHWM         the agent's peak resident memory (/proc/PID/status)
//   server cpu/M  the same for the event server, to show it is not the limit
//   jctl cpu/M    (journal) the agent's journalctl child, and agent/jctl
// and checks that every event is byte-exact: each audit event's "AuditRaw"
// (each journal event's "MESSAGE") equals a generated line, and every line
// arrived exactly once. A run that fails the check makes the exit status 1.
//
// Two modes answer "did this change make the agent cheaper?" on a shared,
// noisy machine:
//   callgrind     runs the agent under valgrind's callgrind on 100,000 lines
//                 of the mix as auditd writes it by default (ENRICHED, see
//                 events-callgrind; --mix=usual: the usual mix) at batch 100
//                 and prints the user-space instructions it executed per
//                 event, in all and per thread (the server's are not
//                 counted). Repeatable to a fraction of a percent, so it
//                 carries comparisons of small changes.
//   journal-callgrind  the same for the journal (20,000 entries,
//                 --entries=N), by each reader: through journalctl, traced
//                 too (the agent's instructions per entry, journalctl's, and
//                 their ratio, the user-space side of the agent-to-journalctl
//                 CPU ratio; the kernel's side shows only in timed runs), and
//                 natively (the agent's, and their share of the journalctl
//                 path's in all).
//   events-callgrind  the same on a mix as auditd writes it by default
//                 (ENRICHED, execve events of five to eight records, USER_*
//                 records), with "auditd_format" "records" and "events":
//                 instructions and bytes posted per line of the log.
//   selection-callgrind  the same on the ENRICHED mix made selectable
//                 (nine events in ten under an audit key or of an
//                 executable left out), in both formats, shipped whole and
//                 with "auditd_exclude_keys" and
//                 "auditd_exclude_executables": instructions per line of
//                 the log; "selection" times the same, alternating.
//   wakeups       the threads' sleeps (voluntary context switches, each
//                 ended by a wake-up) per batch, by thread, on the audit
//                 mix (--lines=N) at batch 100 and 1000 and on journal
//                 entries (--entries=N) through both readers, with the
//                 agent's CPU, kernel time and peak memory beside them.
//   --baseline=B  runs a second agent binary B (built from an older commit)
//                 in alternating runs with this build's, and prints both and
//                 their ratio, the median of the ratios of each pair of runs
//                 side by side; with callgrind and events-callgrind, both
//                 are counted.
//
// journal-selection: 200,000 entries (--entries=N) of which every tenth has
// an identifier of its own, read by the native reader shipping all of them
// and, in alternating runs, with "journal_identifiers" naming that one: the
// agent's CPU per journal entry with the selection against without, which
// the journal's own matches keep to the entries shipped.
//
// compression: the audit mix with "compression" "none" and "gzip" in
// alternating runs, at batch 100 and 1000: the bytes of event bodies on the
// wire per event (as the server received them), the agent's CPU per event,
// events/s and peak memory, and the ratios gzip / none.
//
// Build and run (optimised, no sanitizers; the machine should be quiet):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-release --target agent-e2e-bench linux-agent event-server
//   build-release/bench/agent-e2e-bench                 # everything, 5 runs each
//   build-release/bench/agent-e2e-bench --runs=3 audit  # or: journal, scaling
//   build-release/bench/agent-e2e-bench callgrind       # instructions per event
//   build-release/bench/agent-e2e-bench --runs=3 compression
//   build-release/bench/agent-e2e-bench journal-callgrind  # per journal entry
//   build-release/bench/agent-e2e-bench events-callgrind   # the two audit formats
//   build-release/bench/agent-e2e-bench selection-callgrind  # a tenth of the audit log kept
//   build-release/bench/agent-e2e-bench --runs=3 journal-selection
//   build-release/bench/agent-e2e-bench --runs=3 --baseline=OLD/linux-agent wakeups
//   build-release/bench/agent-e2e-bench --baseline=OLD/linux-agent audit
// The journal part needs root (it may start systemd-journald).
#include <curl/curl.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agents/common/base/json.h"
#include "agents/common/base/subprocess.h"
#include "bench/audit_mix.h"
#include "simdjson.h"
#include "tests/support/agent_process.h"
#include "tests/support/test_journald.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::AgentProcess;
using testing::TempDir;
using testing::WaitFor;

constexpr char kApiKey[] = "bench-key";
constexpr char kSyslogSocket[] = "/run/systemd/journal/dev-log";
constexpr auto kPoll = milliseconds(5);

std::string BinaryDir() { return AGENT_BINARY_DIR; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// utime + stime of a process, all its threads, in seconds; -1 when gone.
double CpuSeconds(pid_t pid, double* sys = nullptr) {
  std::string stat = testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Fields from the state (3rd) on; utime and stime are the 14th and 15th.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  if (sys != nullptr) *sys = static_cast<double>(stime) / tick;
  return static_cast<double>(utime + stime) / tick;
}

// Peak resident memory in KiB, or -1.
long PeakRssKiB(pid_t pid) {
  std::string status = testing::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// A thread's context switches: the voluntary ones are its sleeps, each
// ended by a wake-up; the involuntary ones are preemptions.
struct Switches {
  long long voluntary = 0;
  long long involuntary = 0;
  int threads = 0;
};

// The switches of pid's threads so far, by thread name (threads of one
// name summed: the four "delivery" threads are one row).
std::map<std::string, Switches> ThreadSwitches(pid_t pid) {
  std::map<std::string, Switches> out;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task.c_str());
  if (dir == nullptr) return out;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    std::string at = task + "/" + d->d_name;
    std::string name = testing::ReadFileOrEmpty(at + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string status = testing::ReadFileOrEmpty(at + "/status");
    auto count = [&](std::string_view key) {
      size_t k = status.find(key);
      return k == std::string::npos ? -1 : std::atoll(status.c_str() + k + key.size());
    };
    long long voluntary = count("\nvoluntary_ctxt_switches:");
    long long involuntary = count("\nnonvoluntary_ctxt_switches:");
    if (voluntary < 0 || involuntary < 0) continue;
    Switches& s = out[name];
    s.voluntary += voluntary;
    s.involuntary += involuntary;
    ++s.threads;
  }
  closedir(dir);
  return out;
}

// The children of every thread of pid.
std::vector<pid_t> Children(pid_t pid) {
  std::vector<pid_t> out;
  std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(task.c_str());
  if (dir == nullptr) return out;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    std::istringstream in(testing::ReadFileOrEmpty(task + "/" + d->d_name + "/children"));
    for (pid_t child; in >> child;) out.push_back(child);
  }
  closedir(dir);
  return out;
}

// Runs argv to its end; its standard output, or "" when it cannot start.
std::string Capture(std::vector<std::string> argv, int* status = nullptr) {
  std::unique_ptr<Subprocess> child;
  if (!Subprocess::Start(Subprocess::Options{.argv = std::move(argv)}, &child).ok()) return "";
  std::string out;
  char buf[1 << 16];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  int s = child->Wait();
  if (status != nullptr) *status = s;
  return out;
}

// The development event server, quiet (a log line per request would be
// its own cost), on a free loopback port, storing into dir.
class Server {
 public:
  explicit Server(const TempDir& dir) : events_path_(dir.Path("events.jsonl")) {
    std::string port_file = dir.Path("port");
    Subprocess::Options o;
    o.argv = {BinaryDir() + "/tools/event-server", "--listen=127.0.0.1:0", "--quiet",
              "--api-key-file=" + dir.Write("api-key", kApiKey), "--events-out=" + events_path_,
              "--port-file=" + port_file};
    o.stdout_mode = Subprocess::Stream::kNull;
    o.stderr_mode = Subprocess::Stream::kFile;
    o.stderr_path = dir.Path("server.err");
    if (!Subprocess::Start(o, &child_).ok()) return;
    if (!WaitFor([&] { return !testing::ReadFileOrEmpty(port_file).empty(); }, milliseconds(10000))) {
      child_.reset();
      return;
    }
    url_ = "http://127.0.0.1:" + std::to_string(std::atoi(testing::ReadFileOrEmpty(port_file).c_str()));
    curl_ = curl_easy_init();
    std::string stats = url_ + "/control/stats";
    curl_easy_setopt(curl_, CURLOPT_URL, stats.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_PROXY, "");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, size * n);
      return size * n;
    });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~Server() {
    if (curl_ != nullptr) curl_easy_cleanup(curl_);
    if (child_) {
      child_->Signal(SIGTERM);
      child_->Wait();
    }
  }

  bool started() const { return curl_ != nullptr; }
  const std::string& url() const { return url_; }
  pid_t pid() const { return child_->pid(); }
  const std::string& events_path() const { return events_path_; }

  // Events stored so far, or -1 when the server does not answer.
  long long Events() { return Stat("events"); }
  // Bytes of the stored batches' bodies as they came over the wire.
  long long EventBytes() { return Stat("event_bytes"); }

 private:
  const std::string events_path_;
  std::unique_ptr<Subprocess> child_;
  std::string url_;
  CURL* curl_ = nullptr;
  std::string body_;

  long long Stat(const std::string& name) {
    body_.clear();
    if (curl_easy_perform(curl_) != CURLE_OK) return -1;
    std::string key = "\"" + name + "\":";
    size_t at = body_.find(key);
    return at == std::string::npos ? -1 : std::atoll(body_.c_str() + at + key.size());
  }
};

// Counts each expected text once and takes each received one off; exact
// when every text was received exactly once and nothing else was.
class ExactCheck {
 public:
  explicit ExactCheck(const std::vector<std::string>& lines) {
    want_.reserve(lines.size());
    for (const std::string& l : lines) {
      std::string_view text = l;
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      want_[text]++;
    }
    missing_ = lines.size();
  }
  void Receive(std::string_view text) {
    auto it = want_.find(text);
    if (it == want_.end() || it->second == 0) {
      unexpected_++;
      return;
    }
    it->second--;
    missing_--;
  }
  size_t missing() const { return missing_; }
  size_t unexpected() const { return unexpected_; }

 private:
  std::unordered_map<std::string_view, uint32_t> want_;
  size_t missing_ = 0;
  size_t unexpected_ = 0;
};

// Walks the server's events file: fn(event) for each stored event.
bool ForEachEvent(const std::string& path, const std::function<void(simdjson::dom::object)>& fn) {
  simdjson::dom::parser parser;
  simdjson::padded_string text;
  if (simdjson::padded_string::load(path).get(text) != simdjson::SUCCESS) return false;
  simdjson::dom::document_stream docs;
  if (parser.parse_many(text, 1 << 22).get(docs) != simdjson::SUCCESS) return false;
  for (auto doc : docs) {
    simdjson::dom::object obj;
    if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
    fn(obj);
  }
  return true;
}

struct Result {
  size_t events = 0;
  double events_per_sec = 0;
  double wall = 0;  // agent start to the last event stored
  double agent_cpu = 0;
  double agent_sys = 0;  // of agent_cpu, the time in the kernel
  double server_cpu = 0;
  double journalctl_cpu = 0;
  long hwm_kib = 0;
  long long wire_bytes = 0;  // event bodies as the server received them
  std::map<std::string, Switches> switches;  // the agent's, by thread name
  std::string error;  // empty when every event arrived exactly once

  double PerMillion(double cpu) const { return cpu * 1e6 / static_cast<double>(events); }
};

// The agent binary a run starts: this build's, or the baseline given on the
// command line.
struct Binary {
  std::string label;
  std::string path;
};

Binary Current() { return Binary{"current", BinaryDir() + "/agents/linux/linux-agent"}; }

// How a run starts the agent: which binary, and optionally under which
// wrapper command (valgrind and its options), with time allowed to match.
struct Launch {
  Binary binary = Current();
  std::vector<std::string> wrapper;
  int slowdown = 1;  // how much slower the wrapper makes the agent
  std::string config;  // more configuration members, each with a leading comma
};

// A launch of b under callgrind, threads apart (a thread's cost is counted
// in the thread that runs it, wherever it was started), its output in
// keep_dir/name when keep_dir is given, else in out. With children, the
// agent's children are traced too, each to a file of its pid.
Launch UnderCallgrind(const Binary& b, const TempDir& out, const std::string& keep_dir, const std::string& name,
                      std::string* dir, bool children = false) {
  *dir = keep_dir.empty() ? out.path() : keep_dir + "/" + name;
  if (!keep_dir.empty()) {
    ::mkdir(keep_dir.c_str(), 0755);
    ::mkdir(dir->c_str(), 0755);
  }
  Launch l;
  l.binary = b;
  l.wrapper = {"valgrind", "--tool=callgrind", "--separate-threads=yes"};
  if (children) l.wrapper.push_back("--trace-children=yes");
  l.wrapper.push_back("--callgrind-out-file=" + *dir + (children ? "/callgrind.out.%p" : "/callgrind.out"));
  l.slowdown = 60;
  return l;
}

struct Run {
  TempDir dir;
  Server server{dir};
  std::unique_ptr<AgentProcess> agent;
  int batch_size = 0;
  int slowdown = 1;
  // The last batch is usually short and waits for the batch timer (1 s), so
  // the rate is taken up to the last full batch.
  Clock::time_point start, first, last_full, done;
  long long stored_at_first = 0, stored_at_last_full = 0;

  // Starts the agent with this configuration and resume state.
  bool StartAgent(const Launch& launch, const std::string& sources, int batch_size, const std::string& state) {
    if (!server.started()) return false;
    std::string cfg = "{\"server_url\": \"" + server.url() + "\", \"api_key\": \"" + kApiKey +
                      "\", \"agent_id\": \"bench\", \"batch_size\": " + std::to_string(batch_size) +
                      ", \"batch_interval_seconds\": 1, \"heartbeat_interval_seconds\": 30, " + sources +
                      launch.config + "}";
    dir.Write("agent.json", cfg);
    dir.Write("state.json", state);
    this->batch_size = batch_size;
    slowdown = launch.slowdown;
    std::vector<std::string> command = launch.wrapper;
    command.push_back(launch.binary.path);
    start = Clock::now();
    agent = std::make_unique<AgentProcess>(
        dir, std::vector<std::string>{"-config", dir.Path("agent.json"), "-state", dir.Path("state.json")},
        std::vector<std::string>{}, std::move(command));
    return agent->started();
  }

  // Polls the server until it holds n events; false on time-out.
  bool WaitForStored(long long n, Clock::duration timeout) {
    Clock::time_point deadline = Clock::now() + timeout * slowdown;
    bool seen = false, seen_last_full = false;
    for (;;) {
      long long stored = server.Events();
      Clock::time_point now = Clock::now();
      if (stored > 0 && !seen) {
        seen = true;
        first = now;
        stored_at_first = stored;
      }
      if (stored >= n - batch_size && !seen_last_full) {
        seen_last_full = true;
        last_full = now;
        stored_at_last_full = stored;
      }
      if (stored >= n) {
        done = now;
        return true;
      }
      // An agent that ended (or never ran) will not store more.
      if (now >= deadline || agent->Wait(milliseconds(0)) != -1) return false;
      std::this_thread::sleep_for(kPoll * slowdown);
    }
  }

  // Reads the agent's and the server's figures, then stops the agent.
  void Finish(size_t n, Result* r) {
    pid_t pid = agent->pid();
    r->events = n;
    r->wall = Seconds(done - start);
    double span = Seconds(last_full - first);
    r->events_per_sec = span > 0 ? static_cast<double>(stored_at_last_full - stored_at_first) / span : 0;
    // No full batch before the last (fewer events than batch_size): the
    // whole run, the last batch's wait for the timer included.
    if (span <= 0 && done > first) r->events_per_sec = static_cast<double>(n - stored_at_first) / Seconds(done - first);
    for (pid_t child : Children(pid)) r->journalctl_cpu += std::max(0.0, CpuSeconds(child));
    r->agent_cpu = CpuSeconds(pid, &r->agent_sys);
    r->hwm_kib = PeakRssKiB(pid);
    r->server_cpu = CpuSeconds(server.pid());
    r->wire_bytes = server.EventBytes();
    r->switches = ThreadSwitches(pid);
    agent->Signal(SIGTERM);
    if (agent->Wait(milliseconds(20000) * slowdown) == -1) r->error = "agent did not stop on SIGTERM";
  }
};

// The agent ships the log at log_path, from its first byte; lines are what
// it holds.
Result RunAudit(const Launch& launch, const std::string& log_path, const std::vector<std::string>& lines,
                int batch_size) {
  Result r;
  Run run;
  std::string sources = "\"enable_auditd\": true, \"auditd_log_path\": \"" + log_path + "\"";
  if (!run.StartAgent(launch, sources, batch_size, "{\n  \"auditd_offset\": 0\n}")) {
    r.error = "could not start the server or the agent";
    return r;
  }
  // Generous: batch size 1 is a request per event.
  auto timeout = std::chrono::seconds(60) + milliseconds(lines.size() / 2);
  if (!run.WaitForStored(static_cast<long long>(lines.size()), timeout)) {
    r.error = "timed out; agent log:\n" + run.agent->Stdout();
  }
  run.Finish(lines.size(), &r);
  if (!r.error.empty()) return r;
  ExactCheck check(lines);
  size_t without_raw = 0;
  bool read = ForEachEvent(run.server.events_path(), [&](simdjson::dom::object e) {
    std::string_view raw;
    if (e["AuditRaw"].get_string().get(raw) != simdjson::SUCCESS) {
      without_raw++;
      return;
    }
    check.Receive(raw);
  });
  if (!read || check.missing() > 0 || check.unexpected() > 0 || without_raw > 0) {
    r.error = "not exact: " + std::to_string(check.missing()) + " lines missing, " +
              std::to_string(check.unexpected()) + " unexpected or repeated, " +
              std::to_string(without_raw) + " events without AuditRaw" + (read ? "" : ", unreadable events file");
  }
  return r;
}

// The number of audit events among lines: one per serial.
size_t CountAuditEvents(const std::vector<std::string>& lines) {
  std::unordered_map<std::string_view, bool> serials;
  for (const std::string& l : lines) {
    size_t at = l.find("msg=audit(");
    size_t end = l.find("):", at);
    if (at != std::string::npos && end != std::string::npos) serials[std::string_view(l).substr(at, end - at)] = true;
  }
  return serials.size();
}

// RunAudit with "auditd_format": "events": waits for the events of the
// lines, and checks that their AuditRaw arrays hold every line exactly once.
Result RunAuditEvents(Launch launch, const std::string& log_path, const std::vector<std::string>& lines,
                      int batch_size) {
  launch.config += ", \"auditd_format\": \"events\"";
  Result r;
  Run run;
  std::string sources = "\"enable_auditd\": true, \"auditd_log_path\": \"" + log_path + "\"";
  if (!run.StartAgent(launch, sources, batch_size, "{\n  \"auditd_offset\": 0\n}")) {
    r.error = "could not start the server or the agent";
    return r;
  }
  const size_t events = CountAuditEvents(lines);
  auto timeout = std::chrono::seconds(60) + milliseconds(lines.size() / 2);
  if (!run.WaitForStored(static_cast<long long>(events), timeout)) {
    r.error = "timed out; agent log:\n" + run.agent->Stdout();
  }
  run.Finish(events, &r);
  if (!r.error.empty()) return r;
  ExactCheck check(lines);
  size_t without_raw = 0;
  bool read = ForEachEvent(run.server.events_path(), [&](simdjson::dom::object e) {
    simdjson::dom::array raws;
    if (e["AuditRaw"].get_array().get(raws) != simdjson::SUCCESS) {
      without_raw++;
      return;
    }
    for (simdjson::dom::element raw : raws) {
      std::string_view text;
      if (raw.get_string().get(text) == simdjson::SUCCESS) check.Receive(text);
    }
  });
  if (!read || check.missing() > 0 || check.unexpected() > 0 || without_raw > 0) {
    r.error = "not exact: " + std::to_string(check.missing()) + " lines missing, " +
              std::to_string(check.unexpected()) + " unexpected or repeated, " +
              std::to_string(without_raw) + " events without AuditRaw" + (read ? "" : ", unreadable events file");
  }
  return r;
}

// A log file holding lines, in a directory that lives as long as it.
struct AuditLog {
  explicit AuditLog(std::vector<std::string> l) : lines(std::move(l)) {
    std::ofstream out(dir.Path("audit.log"), std::ios::binary);
    for (const std::string& line : lines) out << line;
  }
  std::string path() const { return dir.Path("audit.log"); }

  TempDir dir;
  std::vector<std::string> lines;
};

// Lines of exactly `length` bytes, line feed included: the usual mix, cut
// short or padded with a hex field, so that each stays a distinct record.
std::vector<std::string> FixedLengthLines(size_t count, size_t length) {
  std::vector<std::string> lines = auditMix(count);
  std::mt19937_64 rng(7);
  static const char digits[] = "0123456789abcdef";
  for (std::string& l : lines) {
    l.pop_back();
    if (l.size() + 1 > length) {
      l.resize(length - 1);
      while (l.back() == ' ' || l.back() == '\\') l.back() = 'x';
    } else if (l.size() + 1 < length) {
      l += " data=";
      while (l.size() + 1 < length) l += digits[rng() % 16];
      l.resize(length - 1);
    }
    l += '\n';
  }
  return lines;
}

// Service-style messages of 80 to 200 bytes, each distinct.
std::vector<std::string> JournalMessages(size_t count) {
  std::mt19937_64 rng(11);
  auto num = [&](uint64_t lo, uint64_t hi) {
    return std::to_string(std::uniform_int_distribution<uint64_t>(lo, hi)(rng));
  };
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; i++) {
    std::string m = "GET /api/v1/items?page=" + num(1, 500) + "&seq=" + std::to_string(i) + " " +
                    (rng() % 10 == 0 ? "404" : "200") + " " + num(100, 99999) + " bytes in " + num(1, 900) +
                    "." + num(0, 9) + " ms from 10.0." + num(0, 255) + "." + num(1, 254);
    if (rng() % 2 == 0) m += " \"Mozilla/5.0 (X11; Linux x86_64; rv:" + num(100, 130) + ".0) Gecko/20100101\"";
    out.push_back(std::move(m));
  }
  return out;
}

// Entries of one identifier written into the journal after a known cursor.
struct JournalFill {
  std::string tag;
  std::string cursor;  // of an entry written just before them
  std::vector<std::string> messages;
  long long after_cursor = 0;  // entries after cursor once they were all in
  std::string error;
  std::string other_tag;  // when not empty, a second identifier of the entries
};

// Whether the journal stored f's last message, its entries being stored in
// order (waits for it); else sets f->error.
bool AllStored(JournalFill* f) {
  auto last_is_in = [&] {
    std::string last = Capture({"journalctl", "-q", "-o", "cat", "-n", "1", "-t", f->tag});
    return last == f->messages.back() + "\n";
  };
  if (WaitFor(last_is_in, std::chrono::seconds(120))) return true;
  f->error = "the journal did not store every entry (is its rate limit on?)";
  return false;
}

std::string LastCursor(const std::string& identifier) {
  std::string json = Capture({"journalctl", "-q", "-o", "json", "-n", "1", "-t", identifier});
  simdjson::dom::parser parser;
  std::string_view cursor;
  if (parser.parse(json).get_object()["__CURSOR"].get_string().get(cursor) != simdjson::SUCCESS) return "";
  return std::string(cursor);
}

JournalFill FillJournal(size_t count) {
  JournalFill f;
  f.tag = "agent-e2e-bench-" + std::to_string(::getpid());
  f.messages = JournalMessages(count);
  std::string mark = f.tag + "-mark";
  Capture({"logger", "-u", kSyslogSocket, "-t", mark, "start"});
  if (!WaitFor([&] { return !(f.cursor = LastCursor(mark)).empty(); }, milliseconds(10000))) {
    f.error = "the journal did not store a marker entry";
    return f;
  }
  TempDir dir;
  {
    std::ofstream out(dir.Path("messages"));
    for (const std::string& m : f.messages) out << m << '\n';
  }
  Clock::time_point t0 = Clock::now();
  Capture({"logger", "-u", kSyslogSocket, "-t", f.tag, "-f", dir.Path("messages")});
  if (!AllStored(&f)) return f;
  std::printf("journal: %zu entries written in %.1f s\n", count, Seconds(Clock::now() - t0));
  std::string all = Capture({"journalctl", "-q", "-o", "json", "--after-cursor", f.cursor});
  f.after_cursor = std::count(all.begin(), all.end(), '\n');
  return f;
}

// count entries, every tenth (the last included) with identifier f.tag
// and the others with f.tag + "-other", sent over journald's native
// protocol after a marker entry; *every is the fill of all of them.
JournalFill FillJournalOneInTen(size_t count, JournalFill* every) {
  JournalFill f;
  f.tag = "agent-e2e-bench-" + std::to_string(::getpid()) + "-keep";
  const std::string other = f.tag + "-other";
  std::vector<std::string> all = JournalMessages(count);
  std::string mark = f.tag + "-mark";
  Capture({"logger", "-u", kSyslogSocket, "-t", mark, "start"});
  if (!WaitFor([&] { return !(f.cursor = LastCursor(mark)).empty(); }, milliseconds(10000))) {
    f.error = "the journal did not store a marker entry";
    return f;
  }
  Clock::time_point t0 = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    const bool kept = i % 10 == 9 || i + 1 == count;
    if (kept) f.messages.push_back(all[i]);
    if (!testing::TestJournald::Send({{"MESSAGE", all[i]}, {"SYSLOG_IDENTIFIER", kept ? f.tag : other}}).ok()) {
      f.error = "could not write to the journal";
      return f;
    }
  }
  if (!AllStored(&f)) return f;
  std::printf("journal: %zu entries written in %.1f s, %zu of them of %s\n", count, Seconds(Clock::now() - t0),
              f.messages.size(), f.tag.c_str());
  std::string all_after = Capture({"journalctl", "-q", "-o", "json", "--after-cursor", f.cursor});
  f.after_cursor = std::count(all_after.begin(), all_after.end(), '\n');
  *every = f;
  every->messages = std::move(all);
  every->other_tag = other;
  return f;
}

// reader: the configuration's journal_reader. before_finish, when given,
// runs once every entry is in, before the figures are read and the agent
// stopped.
Result RunJournal(const Launch& launch, const JournalFill& fill, int batch_size,
                  const std::string& reader = "journalctl",
                  const std::function<void(pid_t agent)>& before_finish = nullptr) {
  Result r;
  Run run;
  std::string cursor;
  AppendJsonString(fill.cursor, &cursor);
  if (!run.StartAgent(launch, "\"enable_journald\": true, \"journal_reader\": \"" + reader + "\"", batch_size,
                      "{\n  \"journald_cursor\": " + cursor + ",\n  \"auditd_offset\": -1\n}")) {
    r.error = "could not start the server or the agent";
    return r;
  }
  if (!run.WaitForStored(fill.after_cursor, std::chrono::seconds(300))) {
    r.error = "timed out; agent log:\n" + run.agent->Stdout();
    run.Finish(fill.messages.size(), &r);
    return r;
  }
  // Other traffic may fill the journal alongside: every entry of the tag
  // must be in, however many others came with them.
  ExactCheck check(fill.messages);
  bool read = false;
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
  do {
    check = ExactCheck(fill.messages);
    read = ForEachEvent(run.server.events_path(), [&](simdjson::dom::object e) {
      std::string_view id, message;
      if (e["SYSLOG_IDENTIFIER"].get_string().get(id) != simdjson::SUCCESS) return;
      if (id != fill.tag && (fill.other_tag.empty() || id != fill.other_tag)) return;
      if (e["MESSAGE"].get_string().get(message) != simdjson::SUCCESS) message = "";
      check.Receive(message);
    });
    if (check.missing() > 0) {
      std::this_thread::sleep_for(milliseconds(100));
      run.done = Clock::now();
    }
  } while (check.missing() > 0 && Clock::now() < deadline);
  if (before_finish) before_finish(run.agent->pid());
  run.Finish(fill.messages.size(), &r);
  if (!read || check.missing() > 0 || check.unexpected() > 0) {
    r.error = "not exact: " + std::to_string(check.missing()) + " entries missing, " +
              std::to_string(check.unexpected()) + " unexpected or repeated" +
              (read ? "" : ", unreadable events file");
  }
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Summary {
  double events_per_sec, wall, cpu_per_m, server_cpu_per_m, journalctl_cpu_per_m, hwm_mib, max_hwm_mib;
  bool exact = true;
};

Summary Summarize(const std::vector<Result>& results) {
  std::vector<double> eps, wall, cpu, server, jctl, hwm;
  Summary s{};
  for (const Result& r : results) {
    if (!r.error.empty()) s.exact = false;
    eps.push_back(r.events_per_sec);
    wall.push_back(r.wall);
    cpu.push_back(r.PerMillion(r.agent_cpu));
    server.push_back(r.PerMillion(r.server_cpu));
    jctl.push_back(r.PerMillion(r.journalctl_cpu));
    hwm.push_back(static_cast<double>(r.hwm_kib) / 1024);
  }
  s.events_per_sec = Median(eps);
  s.wall = Median(wall);
  s.cpu_per_m = Median(cpu);
  s.server_cpu_per_m = Median(server);
  s.journalctl_cpu_per_m = Median(jctl);
  s.hwm_mib = Median(hwm);
  s.max_hwm_mib = hwm.empty() ? 0 : *std::max_element(hwm.begin(), hwm.end());
  return s;
}

void PrintRun(const std::string& what, int i, const Result& r) {
  std::printf("  %s run %d: %zu events, %.0f events/s, wall %.2f s, agent %.2f cpu s (%.2f /M, %.2f in the kernel), "
              "server %.2f /M, journalctl %.2f /M, VmHWM %.1f MiB%s%s\n",
              what.c_str(), i, r.events, r.events_per_sec, r.wall, r.agent_cpu, r.PerMillion(r.agent_cpu),
              r.PerMillion(r.agent_sys), r.PerMillion(r.server_cpu), r.PerMillion(r.journalctl_cpu),
              static_cast<double>(r.hwm_kib) / 1024, r.error.empty() ? ", exact" : ", FAILED: ", r.error.c_str());
  std::fflush(stdout);
}

bool g_failed = false;
std::string g_baseline;  // --baseline: another agent binary to compare with

Summary Repeat(const std::string& what, int runs, const std::function<Result()>& once) {
  std::vector<Result> results;
  for (int i = 1; i <= runs; i++) {
    results.push_back(once());
    PrintRun(what, i, results.back());
    if (!results.back().error.empty()) g_failed = true;
  }
  return Summarize(results);
}

void Bar(const char* what, bool met) { std::printf("  %-62s %s\n", what, met ? "met" : "MISSED"); }

// Runs once(launch) for the current build and, with --baseline, the
// baseline, alternating which goes first.
std::pair<std::vector<Result>, std::vector<Result>> Alternate(const std::string& what, int runs,
                                                             const std::function<Result(const Launch&)>& once) {
  Launch current;
  Launch baseline;
  baseline.binary = Binary{"baseline", g_baseline};
  std::vector<Result> cur, base;
  for (int i = 1; i <= runs; i++) {
    for (int k = 0; k < (g_baseline.empty() ? 1 : 2); k++) {
      bool current_now = g_baseline.empty() || (k == 0) == (i % 2 == 1);
      const Launch& l = current_now ? current : baseline;
      Result r = once(l);
      PrintRun(what + ", " + l.binary.label, i, r);
      if (!r.error.empty()) g_failed = true;
      (current_now ? cur : base).push_back(std::move(r));
    }
  }
  return {std::move(cur), std::move(base)};
}

// Runs the current build and the baseline in turn, `runs` times each, the
// order swapped every run so that neither always meets the machine in the
// same state; prints each figure's medians and the median of the pairs'
// ratios (current / baseline). Returns the current build's results and the
// baseline's.
std::pair<std::vector<Result>, std::vector<Result>> Compare(const std::string& what, int runs,
                                                           const std::function<Result(const Launch&)>& once) {
  auto [cur, base] = Alternate(what, runs, once);
  struct Figure {
    const char* name;
    std::function<double(const Result&)> of;
  };
  const Figure figures[] = {
      {"events/s", [](const Result& r) { return r.events_per_sec; }},
      {"wall s", [](const Result& r) { return r.wall; }},
      {"cpu s/M", [](const Result& r) { return r.PerMillion(r.agent_cpu); }},
      {"user s/M", [](const Result& r) { return r.PerMillion(r.agent_cpu - r.agent_sys); }},
      {"kernel s/M", [](const Result& r) { return r.PerMillion(r.agent_sys); }},
      {"jctl cpu s/M", [](const Result& r) { return r.PerMillion(r.journalctl_cpu); }},
      {"agent/jctl", [](const Result& r) { return r.journalctl_cpu > 0 ? r.agent_cpu / r.journalctl_cpu : 0; }},
      {"VmHWM MiB", [](const Result& r) { return static_cast<double>(r.hwm_kib) / 1024; }},
  };
  std::printf("  %-14s %12s %12s %12s   (%s, medians of %d; ratio: median of the %d pairs)\n", "", "current",
              "baseline", "ratio", what.c_str(), runs, runs);
  for (const Figure& f : figures) {
    std::vector<double> c, b, ratio;
    for (int i = 0; i < runs; i++) {
      c.push_back(f.of(cur[i]));
      b.push_back(f.of(base[i]));
      if (b.back() > 0) ratio.push_back(c.back() / b.back());
    }
    if (Median(c) == 0 && Median(b) == 0) continue;
    std::printf("  %-14s %12.2f %12.2f %12.3f\n", f.name, Median(c), Median(b), Median(ratio));
  }
  double max_c = 0, max_b = 0;
  for (int i = 0; i < runs; i++) {
    max_c = std::max(max_c, static_cast<double>(cur[i].hwm_kib) / 1024);
    max_b = std::max(max_b, static_cast<double>(base[i].hwm_kib) / 1024);
  }
  std::printf("  %-14s %12.2f %12.2f\n", "max VmHWM MiB", max_c, max_b);
  std::fflush(stdout);
  return {std::move(cur), std::move(base)};
}

void AuditBars(int runs, size_t count) {
  std::printf("== audit log to server: %zu lines of the usual mix, medians of %d runs\n", count, runs);
  AuditLog log(auditMix(count));
  std::printf("%-6s %12s %8s %10s %10s %10s %10s\n", "batch", "events/s", "wall s", "cpu s/M", "server/M",
              "VmHWM MiB", "max MiB");
  std::vector<std::pair<int, Summary>> rows;
  for (int batch : {100, 1000}) {
    Summary s = Repeat("batch " + std::to_string(batch), runs,
                       [&] { return RunAudit(Launch(), log.path(), log.lines, batch); });
    rows.emplace_back(batch, s);
  }
  for (const auto& [batch, s] : rows) {
    std::printf("%-6d %12.0f %8.2f %10.2f %10.2f %10.1f %10.1f%s\n", batch, s.events_per_sec, s.wall, s.cpu_per_m,
                s.server_cpu_per_m, s.hwm_mib, s.max_hwm_mib, s.exact ? "" : "  NOT EXACT");
  }
  Bar(">= 400,000 events/s (batch 100 and 1000)",
      rows[0].second.events_per_sec >= 400000 && rows[1].second.events_per_sec >= 400000);
  Bar("<= 2 cpu s per million events at batch 100", rows[0].second.cpu_per_m <= 2);
  Bar("<= 1.2 cpu s per million events at batch 1000", rows[1].second.cpu_per_m <= 1.2);
  Bar("peak resident memory < 32 MiB in every run",
      rows[0].second.max_hwm_mib < 32 && rows[1].second.max_hwm_mib < 32);
  Bar("every event byte-exact, every line once", rows[0].second.exact && rows[1].second.exact);
}

// The median over the pairs of runs of current / baseline.
double MedianRatio(const std::vector<Result>& cur, const std::vector<Result>& base,
                   const std::function<double(const Result&)>& of) {
  std::vector<double> ratios;
  for (size_t i = 0; i < cur.size() && i < base.size(); i++) {
    if (of(base[i]) > 0) ratios.push_back(of(cur[i]) / of(base[i]));
  }
  return Median(ratios);
}

void AuditAgainstBaseline(int runs, size_t count) {
  std::printf("== audit log to server, current build against %s: %zu lines of the usual mix, %d runs each\n",
              g_baseline.c_str(), count, runs);
  AuditLog log(auditMix(count));
  for (int batch : {100, 1000}) {
    auto [cur, base] = Compare("batch " + std::to_string(batch), runs, [&](const Launch& l) {
      return RunAudit(l, log.path(), log.lines, batch);
    });
    double max_hwm = 0;
    for (const Result& r : cur) max_hwm = std::max(max_hwm, static_cast<double>(r.hwm_kib) / 1024);
    if (batch == 100) {
      Bar("events/s at least 2.5 x the baseline's",
          MedianRatio(cur, base, [](const Result& r) { return r.events_per_sec; }) >= 2.5);
      Bar("kernel time per event no higher than the baseline's",
          MedianRatio(cur, base, [](const Result& r) { return r.agent_sys; }) <= 1);
    }
    Bar("peak resident memory < 32 MiB in every run of the current build", max_hwm < 32);
  }
}

// The journal filled once for every run of a part.
struct Journal {
  testing::TestJournald journald;
  JournalFill fill;
  bool ready = false;

  explicit Journal(size_t count) {
    if (!journald.ready()) {
      std::printf("  systemd-journald is not running and could not be started\n");
      g_failed = true;
      return;
    }
    fill = FillJournal(count);
    if (!fill.error.empty()) {
      std::printf("  %s\n", fill.error.c_str());
      g_failed = true;
      return;
    }
    ready = true;
  }
};

// Both journal readers on the same entries, alternating which goes first.
void JournalBars(int runs, size_t count) {
  std::printf("== journal to server: %zu entries through systemd-journald, medians of %d runs\n", count, runs);
  Journal journal(count);
  if (!journal.ready) return;
  std::vector<Result> jctl, native;
  for (int i = 1; i <= runs; i++) {
    for (int k = 0; k < 2; k++) {
      const bool native_now = (k == 0) == (i % 2 == 0);
      Result r = RunJournal(Launch(), journal.fill, 100, native_now ? "native" : "journalctl");
      PrintRun(native_now ? "native, batch 100" : "journalctl, batch 100", i, r);
      if (!r.error.empty()) g_failed = true;
      (native_now ? native : jctl).push_back(std::move(r));
    }
  }
  std::printf("%-10s %12s %8s %10s %10s %10s %10s %10s\n", "reader", "events/s", "wall s", "cpu s/M", "jctl/M",
              "agent/jctl", "VmHWM MiB", "max MiB");
  std::vector<double> agent_share, cpu_ratio, speed_ratio;
  for (int i = 0; i < runs; i++) {
    agent_share.push_back(jctl[i].agent_cpu / jctl[i].journalctl_cpu);
    cpu_ratio.push_back(native[i].agent_cpu / (jctl[i].agent_cpu + jctl[i].journalctl_cpu));
    speed_ratio.push_back(native[i].events_per_sec / jctl[i].events_per_sec);
  }
  Summary sj = Summarize(jctl), sn = Summarize(native);
  std::printf("%-10s %12.0f %8.2f %10.2f %10.2f %10.3f %10.1f %10.1f%s\n", "journalctl", sj.events_per_sec, sj.wall,
              sj.cpu_per_m, sj.journalctl_cpu_per_m, Median(agent_share), sj.hwm_mib, sj.max_hwm_mib,
              sj.exact ? "" : "  NOT EXACT");
  std::printf("%-10s %12.0f %8.2f %10.2f %10s %10s %10.1f %10.1f%s\n", "native", sn.events_per_sec, sn.wall,
              sn.cpu_per_m, "-", "-", sn.hwm_mib, sn.max_hwm_mib, sn.exact ? "" : "  NOT EXACT");
  std::printf("  native against journalctl (medians of the %d pairs): cpu per entry %.3f of journalctl + agent, "
              "%.2fx the entries/s\n",
              runs, Median(cpu_ratio), Median(speed_ratio));
  Bar("journalctl reader: agent cpu per entry <= 1/5 of journalctl's", Median(agent_share) <= 0.2);
  Bar("native reader: cpu per entry <= 1/5 of journalctl + agent", Median(cpu_ratio) <= 0.2);
  Bar("native reader: entries/s >= 3x the journalctl reader's", Median(speed_ratio) >= 3);
  Bar("peak resident memory < 32 MiB in every run, either reader", sj.max_hwm_mib < 32 && sn.max_hwm_mib < 32);
  Bar("every entry byte-exact, each once, either reader", sj.exact && sn.exact);
}

// The native reader on a journal of which a tenth is selected: shipping all
// of it, then with the selection, alternating which goes first.
void JournalSelectionBars(int runs, size_t count) {
  std::printf("== journal selection: %zu entries through systemd-journald, a tenth of one identifier, native "
              "reader, medians of %d runs\n",
              count, runs);
  testing::TestJournald journald;
  if (!journald.ready()) {
    std::printf("  systemd-journald is not running and could not be started\n");
    g_failed = true;
    return;
  }
  JournalFill every;
  JournalFill kept = FillJournalOneInTen(count, &every);
  if (!kept.error.empty()) {
    std::printf("  %s\n", kept.error.c_str());
    g_failed = true;
    return;
  }
  // Selected: only the tenth arrives; other traffic of the host is left out too.
  JournalFill selected = kept;
  selected.after_cursor = static_cast<long long>(kept.messages.size());
  std::vector<Result> all, sel;
  for (int i = 1; i <= runs; i++) {
    for (int k = 0; k < 2; k++) {
      const bool selective = (k == 0) == (i % 2 == 0);
      Launch launch;
      if (selective) launch.config = ", \"journal_identifiers\": [\"" + kept.tag + "\"]";
      Result r = RunJournal(launch, selective ? selected : every, 100, "native");
      PrintRun(selective ? "native, a tenth selected" : "native, all shipped", i, r);
      if (!r.error.empty()) g_failed = true;
      (selective ? sel : all).push_back(std::move(r));
    }
  }
  std::vector<double> ratio;
  std::printf("%-14s %10s %14s %12s %10s\n", "run", "events", "agent cpu s", "per entry µs", "VmHWM MiB");
  for (int i = 0; i < runs; i++) {
    ratio.push_back(sel[i].agent_cpu / all[i].agent_cpu);
    for (const Result* r : {&all[i], &sel[i]}) {
      std::printf("%-14s %10zu %14.3f %12.2f %10.1f\n", r == &all[i] ? "all shipped" : "tenth selected", r->events,
                  r->agent_cpu, r->agent_cpu * 1e6 / static_cast<double>(count), static_cast<double>(r->hwm_kib) / 1024);
    }
  }
  std::printf("  agent cpu per journal entry, selected / all (median of %d pairs): %.3f\n", runs, Median(ratio));
  Bar("native reader, a tenth selected: cpu per entry <= 1/5 of shipping all", Median(ratio) <= 0.2);
}

void JournalAgainstBaseline(int runs, size_t count) {
  std::printf("== journal to server, current build against %s: %zu entries through systemd-journald, %d runs each\n",
              g_baseline.c_str(), count, runs);
  Journal journal(count);
  if (!journal.ready) return;
  auto [cur, base] = Compare("journalctl, batch 100", runs,
                             [&](const Launch& l) { return RunJournal(l, journal.fill, 100); });
  std::vector<double> ratios;
  for (const Result& r : cur) ratios.push_back(r.agent_cpu / r.journalctl_cpu);
  Bar("agent cpu per entry <= 1/5 of journalctl's (current build)", Median(ratios) <= 0.2);
  auto [cur_native, base_native] = Compare("native, batch 100", runs, [&](const Launch& l) {
    return RunJournal(l, journal.fill, 100, "native");
  });
  // Each native run against the journalctl run of the same binary and
  // round.
  auto share = [](const std::vector<Result>& native, const std::vector<Result>& jctl) {
    std::vector<double> v;
    for (size_t i = 0; i < native.size() && i < jctl.size(); i++) {
      v.push_back(native[i].agent_cpu / (jctl[i].agent_cpu + jctl[i].journalctl_cpu));
    }
    return Median(v);
  };
  const double now = share(cur_native, cur), before = share(base_native, base);
  std::printf("  native cpu per entry against the journalctl path's (agent + journalctl), medians of the %d rounds: "
              "current %.3f, baseline %.3f\n",
              runs, now, before);
  Bar("native reader: cpu per entry <= 1/3 of journalctl + agent (current build)", now <= 1.0 / 3);
}

void Scaling(int runs) {
  std::printf("== how cost grows (audit log), medians of %d runs\n", runs);
  std::printf("%-8s %-7s %9s %12s %10s %10s %10s\n", "batch", "line B", "events", "events/s", "MB/s", "cpu s/M",
              "VmHWM MiB");
  auto row = [&](int batch, size_t length, const AuditLog& log) {
    Summary s = Repeat("batch " + std::to_string(batch) + ", line " + std::to_string(length), runs,
                       [&] { return RunAudit(Launch(), log.path(), log.lines, batch); });
    double bytes = 0;
    for (const std::string& l : log.lines) bytes += static_cast<double>(l.size());
    double mean = bytes / static_cast<double>(log.lines.size());
    std::printf("%-8d %-7s %9zu %12.0f %10.1f %10.2f %10.1f%s\n", batch,
                length == 0 ? "mix" : std::to_string(length).c_str(), log.lines.size(), s.events_per_sec,
                s.events_per_sec * mean / 1e6, s.cpu_per_m, s.max_hwm_mib, s.exact ? "" : "  NOT EXACT");
    std::fflush(stdout);
  };
  {
    AuditLog small(auditMix(50'000));
    row(1, 0, small);
  }
  {
    AuditLog mix(auditMix(500'000));
    for (int batch : {100, 1000, 10000}) row(batch, 0, mix);
  }
  // About 250 MB of log per length.
  for (size_t length : {100, 1024, 8192, 65536}) {
    AuditLog log(FixedLengthLines(std::min<size_t>(1'000'000, 250'000'000 / length), length));
    row(100, length, log);
    // Long lines in large batches: memory is bounded in bytes, whatever the count.
    if (length >= 8192) row(10000, length, log);
  }
}

// One thread's instructions in a callgrind run, and what the thread was.
struct ThreadCount {
  int thread = 0;
  std::string role;
  unsigned long long instructions = 0;
  std::string command;  // of the thread's process
};

// The threads of the callgrind output files dir/callgrind.out*-NN, each
// named by the agent function that it ran.
std::vector<ThreadCount> ReadCallgrind(const std::string& dir) {
  // The first of these functions that a thread ran or called names it;
  // thread 1 is the entry's.
  static const std::pair<const char*, const char*> kRoles[] = {
      {"AuditFollower::runAuditd", "audit follower"},
      {"runJournald", "journal collector"},
      {"deliveryThread", "delivery"},
      {"heartbeatThread", "heartbeat"},
      {"agent::Batcher::Run()", "batcher loop"},
  };
  std::vector<ThreadCount> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("callgrind.out", 0) != 0) continue;
    std::ifstream in(dir + "/" + name);
    ThreadCount t;
    t.role = "other";
    size_t best = std::size(kRoles);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("thread: ", 0) == 0) t.thread = std::atoi(line.c_str() + 8);
      if (line.rfind("cmd:", 0) == 0) t.command = line.substr(line.find_first_not_of(' ', 4));
      if (line.rfind("totals: ", 0) == 0) t.instructions = std::strtoull(line.c_str() + 8, nullptr, 10);
      if (line.rfind("fn=", 0) != 0 && line.rfind("cfn=", 0) != 0) continue;
      for (size_t i = 0; i < best; i++) {
        if (line.find(kRoles[i].first) != std::string::npos) {
          best = i;
          t.role = kRoles[i].second;
        }
      }
    }
    if (t.thread == 1) t.role = "main";
    out.push_back(t);
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const ThreadCount& a, const ThreadCount& b) { return a.thread < b.thread; });
  return out;
}

// The audit mix shipped under callgrind: user-space instructions of the
// agent's whole process per event. keep_dir, when not empty, receives the
// output files for callgrind_annotate.
void Callgrind(size_t count, int batch, const std::string& keep_dir, bool usual_mix) {
  AuditLog log(usual_mix ? auditMix(count) : auditEnrichedMix(count));
  count = log.lines.size();
  std::printf("== instructions per event under callgrind: %zu lines of the %s mix, batch %d\n", count,
              usual_mix ? "usual" : "ENRICHED", batch);
  std::vector<Binary> binaries = {Current()};
  if (!g_baseline.empty()) binaries.push_back(Binary{"baseline", g_baseline});
  std::vector<double> per_event;
  for (const Binary& b : binaries) {
    TempDir out;
    std::string dir;
    Launch l = UnderCallgrind(b, out, keep_dir, b.label, &dir);
    Result r = RunAudit(l, log.path(), log.lines, batch);
    std::vector<ThreadCount> threads = ReadCallgrind(dir);
    unsigned long long total = 0;
    for (const ThreadCount& t : threads) total += t.instructions;
    if (!r.error.empty() || total == 0) {
      std::printf("  %s: FAILED: %s\n", b.label.c_str(),
                  r.error.empty() ? "no callgrind output (is valgrind installed?)" : r.error.c_str());
      g_failed = true;
      return;
    }
    double n = static_cast<double>(count);
    per_event.push_back(static_cast<double>(total) / n);
    std::printf("  %s (%s): %llu instructions, %.0f per event, exact\n", b.label.c_str(), b.path.c_str(), total,
                per_event.back());
    for (const ThreadCount& t : threads) {
      std::printf("    thread %2d %-18s %14llu  %8.0f per event  %5.1f%%\n", t.thread, t.role.c_str(), t.instructions,
                  static_cast<double>(t.instructions) / n,
                  100.0 * static_cast<double>(t.instructions) / static_cast<double>(total));
    }
    std::fflush(stdout);
  }
  if (per_event.size() == 2) std::printf("  current / baseline: %.3f\n", per_event[0] / per_event[1]);
  if (usual_mix) {
    Bar("<= 7,000 instructions per event (current build)", per_event[0] <= 7000);
  } else {
    Bar("<= 5,000 instructions per line (current build)", per_event[0] <= 5000);
  }
}

// The ENRICHED mix under callgrind in both formats: user-space
// instructions of the agent's whole process and bytes posted, per line of
// the log.
void EventsCallgrind(size_t count, int batch, const std::string& keep_dir) {
  AuditLog log(auditEnrichedMix(count));
  const double n = static_cast<double>(log.lines.size());
  std::printf("== auditd_format under callgrind: %zu lines (%zu events) of the ENRICHED mix, batch %d\n",
              log.lines.size(), CountAuditEvents(log.lines), batch);
  std::vector<Binary> binaries = {Current()};
  if (!g_baseline.empty()) binaries.push_back(Binary{"baseline", g_baseline});
  // Per binary, records and events.
  std::vector<std::array<double, 2>> per_line, bytes_per_line;
  for (const Binary& b : binaries) {
    per_line.push_back({0, 0});
    bytes_per_line.push_back({0, 0});
    for (int events = 0; events < 2; ++events) {
      const char* format = events ? "events" : "records";
      TempDir out;
      std::string dir;
      Launch l = UnderCallgrind(b, out, keep_dir, b.label + "-" + format, &dir);
      Result r = events ? RunAuditEvents(l, log.path(), log.lines, batch) : RunAudit(l, log.path(), log.lines, batch);
      unsigned long long total = 0;
      for (const ThreadCount& t : ReadCallgrind(dir)) total += t.instructions;
      if (!r.error.empty() || total == 0) {
        std::printf("  %s %s: FAILED: %s\n", b.label.c_str(), format,
                    r.error.empty() ? "no callgrind output (is valgrind installed?)" : r.error.c_str());
        g_failed = true;
        return;
      }
      per_line.back()[events] = static_cast<double>(total) / n;
      bytes_per_line.back()[events] = static_cast<double>(r.wire_bytes) / n;
      std::printf("  %-8s %-8s %llu instructions, %.0f per line; %lld bytes posted, %.1f per line; %zu events, exact\n",
                  b.label.c_str(), format, total, per_line.back()[events], r.wire_bytes, bytes_per_line.back()[events],
                  r.events);
      std::fflush(stdout);
    }
  }
  for (size_t i = 0; i < binaries.size(); ++i) {
    std::printf("  %s events / records: %.3f instructions, %.3f bytes\n", binaries[i].label.c_str(),
                per_line[i][1] / per_line[i][0], bytes_per_line[i][1] / bytes_per_line[i][0]);
  }
  if (binaries.size() == 2) {
    std::printf("  current / baseline: records %.3f, events %.3f instructions per line\n",
                per_line[0][0] / per_line[1][0], per_line[0][1] / per_line[1][1]);
  }
  Bar("events <= 1.5 x records instructions per line", per_line[0][1] <= 1.5 * per_line[0][0]);
  Bar("events post fewer bytes per line than records", bytes_per_line[0][1] < bytes_per_line[0][0]);
}

// The ENRICHED mix made selectable: nine events in ten are under the audit
// key "noisy" (their SYSCALL) or of the executable "/usr/sbin/sshd" (the
// user-space records), which the selection leaves out; the tenth, by
// serial, keep the key "exec" and become "/usr/sbin/sshd-kept". *kept
// receives the lines of the events kept.
std::vector<std::string> SelectableMix(size_t count, std::vector<std::string>* kept) {
  std::vector<std::string> lines = auditEnrichedMix(count);
  kept->clear();
  for (std::string& l : lines) {
    const size_t at = l.find(':', l.find("msg=audit("));
    const bool keep = std::strtoull(l.c_str() + at + 1, nullptr, 10) % 10 == 0;
    if (!keep) {
      if (size_t k = l.find(" key=\"exec\""); k != std::string::npos) l.replace(k, 11, " key=\"noisy\"");
    } else if (size_t e = l.find("exe=\"/usr/sbin/sshd\""); e != std::string::npos) {
      l.insert(e + 19, "-kept");
    }
    if (keep) kept->push_back(l);
  }
  return lines;
}

constexpr char kSelection[] = R"(, "auditd_exclude_keys": ["noisy"], "auditd_exclude_executables": ["/usr/sbin/sshd"])";

// The selectable mix under callgrind in both formats, shipped whole and with
// nine events in ten left out: user-space instructions of the agent's
// whole process per line of the log.
void SelectionCallgrind(size_t count, int batch, const std::string& keep_dir) {
  std::vector<std::string> kept;
  AuditLog log(SelectableMix(count, &kept));
  const double n = static_cast<double>(log.lines.size());
  std::printf("== audit selection under callgrind: %zu lines of the ENRICHED mix, %zu of them (%.1f%%) kept, batch %d\n",
              log.lines.size(), kept.size(), 100.0 * static_cast<double>(kept.size()) / n, batch);
  for (const char* format : {"records", "events"}) {
    double per_line[2] = {0, 0};
    for (int select = 0; select < 2; ++select) {
      const std::string name = std::string(format) + (select ? ", a tenth kept" : ", all shipped");
      TempDir out;
      std::string dir;
      Launch l = UnderCallgrind(Current(), out, keep_dir, std::string(format) + (select ? "-selected" : "-all"), &dir);
      if (select) l.config = kSelection;
      const std::vector<std::string>& expected = select ? kept : log.lines;
      Result r = std::string(format) == "events" ? RunAuditEvents(l, log.path(), expected, batch)
                                                 : RunAudit(l, log.path(), expected, batch);
      unsigned long long total = 0;
      for (const ThreadCount& t : ReadCallgrind(dir)) total += t.instructions;
      if (!r.error.empty() || total == 0) {
        std::printf("  %s: FAILED: %s\n", name.c_str(),
                    r.error.empty() ? "no callgrind output (is valgrind installed?)" : r.error.c_str());
        g_failed = true;
        return;
      }
      per_line[select] = static_cast<double>(total) / n;
      std::printf("  %-24s %llu instructions, %.0f per line of the log; %zu events, exact\n", name.c_str(), total,
                  per_line[select], r.events);
      std::fflush(stdout);
    }
    std::printf("  %s: a tenth kept / all shipped: %.3f\n", format, per_line[1] / per_line[0]);
    Bar((std::string(format) + ": a tenth kept <= 1/2 of shipping all, per line").c_str(),
        per_line[1] <= 0.5 * per_line[0]);
  }
}

// The same timed: the agent's CPU per line of the log, whole and selected
// alternating, `runs` times each.
void SelectionBars(int runs, size_t count) {
  std::vector<std::string> kept;
  AuditLog log(SelectableMix(count, &kept));
  const double n = static_cast<double>(log.lines.size());
  std::printf("== audit selection: %zu lines of the ENRICHED mix, %zu kept, batch 100, medians of %d runs\n",
              log.lines.size(), kept.size(), runs);
  for (const char* format : {"records", "events"}) {
    std::vector<double> all, selected, ratio;
    for (int i = 1; i <= runs; i++) {
      double cpu[2] = {0, 0};
      for (int k = 0; k < 2; k++) {
        const int select = (k == 0) == (i % 2 == 0) ? 1 : 0;
        Launch l;
        if (select) l.config = kSelection;
        const std::vector<std::string>& expected = select ? kept : log.lines;
        Result r = std::string(format) == "events" ? RunAuditEvents(l, log.path(), expected, 100)
                                                   : RunAudit(l, log.path(), expected, 100);
        PrintRun(std::string(format) + (select ? ", a tenth kept" : ", all shipped"), i, r);
        if (!r.error.empty()) g_failed = true;
        cpu[select] = r.agent_cpu;
      }
      all.push_back(cpu[0] / n * 1e6);
      selected.push_back(cpu[1] / n * 1e6);
      if (cpu[0] > 0) ratio.push_back(cpu[1] / cpu[0]);
    }
    std::printf("  %s: cpu s per million lines of the log: all %.2f, a tenth kept %.2f; ratio %.3f (median of pairs)\n",
                format, Median(all), Median(selected), Median(ratio));
    Bar((std::string(format) + ": a tenth kept <= 1/2 the cpu of shipping all, per line").c_str(),
        Median(ratio) <= 0.5);
  }
}

// The audit mix without and with gzip, alternating, `runs` times each.
void Compression(int runs, size_t count) {
  std::printf("== compression: %zu lines of the usual mix, \"none\" and \"gzip\" alternating, %d runs each\n", count,
              runs);
  AuditLog log(auditMix(count));
  for (int batch : {100, 1000}) {
    Launch none, gzip;
    gzip.config = ", \"compression\": \"gzip\"";
    std::vector<Result> plain, packed;
    for (int i = 1; i <= runs; i++) {
      for (int k = 0; k < 2; k++) {
        bool gzip_now = (k == 0) == (i % 2 == 0);
        Result r = RunAudit(gzip_now ? gzip : none, log.path(), log.lines, batch);
        PrintRun("batch " + std::to_string(batch) + (gzip_now ? ", gzip" : ", none"), i, r);
        std::printf("    %.1f bytes on the wire per event\n", static_cast<double>(r.wire_bytes) / r.events);
        if (!r.error.empty()) g_failed = true;
        (gzip_now ? packed : plain).push_back(std::move(r));
      }
    }
    struct Figure {
      const char* name;
      std::function<double(const Result&)> of;
    };
    const Figure figures[] = {
        {"wire B/event", [](const Result& r) { return static_cast<double>(r.wire_bytes) / r.events; }},
        {"cpu s/M", [](const Result& r) { return r.PerMillion(r.agent_cpu); }},
        {"user s/M", [](const Result& r) { return r.PerMillion(r.agent_cpu - r.agent_sys); }},
        {"kernel s/M", [](const Result& r) { return r.PerMillion(r.agent_sys); }},
        {"events/s", [](const Result& r) { return r.events_per_sec; }},
        {"server cpu s/M", [](const Result& r) { return r.PerMillion(r.server_cpu); }},
        {"VmHWM MiB", [](const Result& r) { return static_cast<double>(r.hwm_kib) / 1024; }},
    };
    std::printf("  %-14s %12s %12s %12s   (batch %d, medians of %d; ratio: median of the %d pairs)\n", "", "none",
                "gzip", "gzip/none", batch, runs, runs);
    for (const Figure& f : figures) {
      std::vector<double> n, g, ratio;
      for (int i = 0; i < runs; i++) {
        n.push_back(f.of(plain[i]));
        g.push_back(f.of(packed[i]));
        if (n.back() > 0) ratio.push_back(g.back() / n.back());
      }
      std::printf("  %-14s %12.2f %12.2f %12.3f\n", f.name, Median(n), Median(g), Median(ratio));
    }
    std::fflush(stdout);
  }
}

// The threads from the collector to the server: their sleeps are the
// hand-overs of events and batches between them, and the requests' waits
// for the server's answers.
bool OnThePath(const std::string& thread) {
  return thread == "auditd" || thread == "journal" || thread == "batcher" || thread == "delivery";
}

// Wake-ups per batch: the agent's threads' sleeps (voluntary context
// switches, /proc/PID/task/*/status, read just before the agent is
// stopped, start-up and idle included) over the batches of the run, for
// the current build and the baseline in alternating runs. "path" sums the
// collector, the batcher loop and the deliveries.
void PrintWakeups(const std::string& what, int batch, const std::vector<Result>& cur, const std::vector<Result>& base) {
  auto per_batch = [batch](const Result& r, long long n) {
    const double batches = std::ceil(static_cast<double>(r.events) / batch);
    return static_cast<double>(n) / batches;
  };
  std::map<std::string, bool> names;
  for (const auto* runs : {&cur, &base}) {
    for (const Result& r : *runs) {
      for (const auto& [name, s] : r.switches) names[name] = true;
    }
  }
  struct Row {
    std::string name;
    std::function<double(const Result&)> of;
  };
  std::vector<Row> rows;
  for (const auto& [name, unused] : names) {
    rows.push_back({name, [&, name = name](const Result& r) {
                      auto it = r.switches.find(name);
                      return it == r.switches.end() ? 0.0 : per_batch(r, it->second.voluntary);
                    }});
  }
  auto path = [&](const Result& r) {
    long long n = 0;
    for (const auto& [name, s] : r.switches) n += OnThePath(name) ? s.voluntary : 0;
    return per_batch(r, n);
  };
  rows.push_back({"path", path});
  rows.push_back({"all threads", [&](const Result& r) {
                    long long n = 0;
                    for (const auto& [name, s] : r.switches) n += s.voluntary;
                    return per_batch(r, n);
                  }});
  rows.push_back({"preempted", [&](const Result& r) {
                    long long n = 0;
                    for (const auto& [name, s] : r.switches) n += s.involuntary;
                    return per_batch(r, n);
                  }});
  rows.push_back({"cpu s/M", [](const Result& r) { return r.PerMillion(r.agent_cpu); }});
  rows.push_back({"kernel s/M", [](const Result& r) { return r.PerMillion(r.agent_sys); }});
  rows.push_back({"VmHWM MiB", [](const Result& r) { return static_cast<double>(r.hwm_kib) / 1024; }});
  std::printf("  %-16s %10s %10s   (%s, sleeps per batch of %d unless named; medians of %zu)\n", "", "current",
              base.empty() ? "" : "baseline", what.c_str(), batch, cur.size());
  for (const Row& row : rows) {
    std::vector<double> c, b;
    for (const Result& r : cur) c.push_back(row.of(r));
    for (const Result& r : base) b.push_back(row.of(r));
    if (base.empty()) {
      std::printf("  %-16s %10.2f\n", row.name.c_str(), Median(c));
    } else {
      std::printf("  %-16s %10.2f %10.2f\n", row.name.c_str(), Median(c), Median(b));
    }
  }
  std::fflush(stdout);
}

// The threads' wake-ups per batch, audit log and journal (both readers;
// the journal when a journald can be had), batch 100 and 1000 for audit.
void Wakeups(int runs, size_t lines, size_t entries) {
  std::printf("== wake-ups per batch: %zu lines of the usual mix; %zu journal entries; %d runs each\n", lines, entries,
              runs);
  {
    AuditLog log(auditMix(lines));
    for (int batch : {100, 1000}) {
      const std::string what = "audit, batch " + std::to_string(batch);
      auto [cur, base] = Alternate(what, runs, [&](const Launch& l) { return RunAudit(l, log.path(), log.lines, batch); });
      PrintWakeups(what, batch, cur, base);
    }
  }
  Journal journal(entries);
  if (!journal.ready) return;
  for (const char* reader : {"native", "journalctl"}) {
    const std::string what = std::string("journal, ") + reader + ", batch 100";
    auto [cur, base] =
        Alternate(what, runs, [&](const Launch& l) { return RunJournal(l, journal.fill, 100, reader); });
    PrintWakeups(what, 100, cur, base);
  }
}

// The journal under callgrind, by each reader in turn: through journalctl,
// traced as the agent's child, and read natively. User-space instructions
// per entry of the agent's whole process (in all and per thread) and of
// journalctl; the journalctl reader's agent-to-journalctl ratio, and the
// native reader's instructions against the journalctl path's in all (agent
// and journalctl), the user-space side of the readers' CPU ratio.
void JournalCallgrind(size_t count, const std::string& keep_dir) {
  std::printf("== instructions per journal entry under callgrind: %zu entries, journalctl and native readers, "
              "batch 100\n",
              count);
  Journal journal(count);
  if (!journal.ready) return;
  std::vector<Binary> binaries = {Current()};
  if (!g_baseline.empty()) binaries.push_back(Binary{"baseline", g_baseline});
  // Entries of other programs logged meanwhile are read too, and counted.
  const double n = static_cast<double>(journal.fill.after_cursor);
  struct Counted {
    double agent = 0, journalctl = 0;  // per entry
  };
  // One run of one binary with one reader; false when it failed.
  auto run = [&](const Binary& b, const std::string& reader, Counted* c) {
    TempDir out;
    std::string dir;
    Launch l = UnderCallgrind(b, out, keep_dir, "journal-" + reader + "-" + b.label, &dir, /*children=*/true);
    // The agent kills journalctl when it stops, which leaves no output:
    // journalctl is ended first, by a signal that valgrind survives to
    // write its counts.
    const bool native = reader == "native";
    std::function<void(pid_t)> end_journalctl = [&](pid_t agent) {
      for (pid_t child : Children(agent)) {
        ::kill(child, SIGTERM);
        std::string file = dir + "/callgrind.out." + std::to_string(child) + "-01";
        WaitFor([&] { return testing::ReadFileOrEmpty(file).find("\ntotals: ") != std::string::npos; },
                std::chrono::seconds(60));
      }
    };
    Result r = RunJournal(l, journal.fill, 100, reader, native ? nullptr : end_journalctl);
    std::vector<ThreadCount> threads = ReadCallgrind(dir);
    auto is_journalctl = [](const ThreadCount& t) {
      std::string program = t.command.substr(0, t.command.find(' '));
      return program.substr(program.rfind('/') + 1) == "journalctl";
    };
    unsigned long long agent = 0, journalctl = 0;
    for (const ThreadCount& t : threads) {
      (is_journalctl(t) ? journalctl : agent) += t.instructions;
    }
    if (!r.error.empty() || agent == 0 || (!native && journalctl == 0)) {
      std::printf("  %s, %s: FAILED: %s\n", b.label.c_str(), reader.c_str(),
                  r.error.empty() ? "no callgrind output (is valgrind installed?)" : r.error.c_str());
      g_failed = true;
      return false;
    }
    c->agent = static_cast<double>(agent) / n;
    c->journalctl = static_cast<double>(journalctl) / n;
    if (native) {
      std::printf("  %s, native (%s): agent %.0f instructions per entry, exact\n", b.label.c_str(), b.path.c_str(),
                  c->agent);
    } else {
      std::printf("  %s, journalctl (%s): agent %.0f, journalctl %.0f instructions per entry, ratio %.3f, exact\n",
                  b.label.c_str(), b.path.c_str(), c->agent, c->journalctl, c->agent / c->journalctl);
    }
    for (const ThreadCount& t : threads) {
      if (is_journalctl(t) || t.instructions == 0) continue;
      std::printf("    thread %2d %-18s %14llu  %8.0f per entry  %5.1f%%\n", t.thread, t.role.c_str(), t.instructions,
                  static_cast<double>(t.instructions) / n,
                  100.0 * static_cast<double>(t.instructions) / static_cast<double>(agent));
    }
    std::fflush(stdout);
    return true;
  };
  std::vector<Counted> jctl(binaries.size()), native(binaries.size());
  for (size_t i = 0; i < binaries.size(); ++i) {
    if (!run(binaries[i], "journalctl", &jctl[i]) || !run(binaries[i], "native", &native[i])) return;
    std::printf("  %s: native %.0f against the journalctl path's %.0f (agent %.0f + journalctl %.0f) instructions "
                "per entry, %.3f\n",
                binaries[i].label.c_str(), native[i].agent, jctl[i].agent + jctl[i].journalctl, jctl[i].agent,
                jctl[i].journalctl, native[i].agent / (jctl[i].agent + jctl[i].journalctl));
  }
  if (binaries.size() == 2) {
    std::printf("  current / baseline: journalctl reader's agent %.3f, native reader %.3f\n",
                jctl[0].agent / jctl[1].agent, native[0].agent / native[1].agent);
  }
  Bar("native reader: <= 32,000 instructions per entry (current build)", native[0].agent <= 32000);
  Bar("native reader: <= 1/3 of the journalctl path's instructions",
      3 * native[0].agent <= jctl[0].agent + jctl[0].journalctl);
}

int Main(int argc, char** argv) {
  int runs = 5;
  size_t lines = 100'000;
  size_t entries = 20'000;
  int batch = 100;
  std::string keep;
  bool usual_mix = false;
  std::vector<std::string> parts;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) {
      runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg.rfind("--baseline=", 0) == 0) {
      g_baseline = arg.substr(11);
    } else if (arg.rfind("--lines=", 0) == 0) {
      lines = std::max<size_t>(1000, std::strtoull(arg.c_str() + 8, nullptr, 10));
    } else if (arg.rfind("--entries=", 0) == 0) {
      entries = std::max<size_t>(1000, std::strtoull(arg.c_str() + 10, nullptr, 10));
    } else if (arg.rfind("--batch=", 0) == 0) {
      batch = std::max(1, std::atoi(arg.c_str() + 8));
    } else if (arg == "--mix=usual") {
      usual_mix = true;
    } else if (arg.rfind("--keep=", 0) == 0) {
      keep = arg.substr(7);
    } else if (arg == "audit" || arg == "journal" || arg == "scaling" || arg == "callgrind" ||
               arg == "compression" || arg == "journal-callgrind" || arg == "events-callgrind" ||
               arg == "selection" || arg == "selection-callgrind" || arg == "journal-selection" || arg == "wakeups") {
      parts.push_back(arg);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs=N] [--baseline=AGENT] [audit] [journal] [scaling]\n"
                   "       %s [--runs=N] compression\n"
                   "       %s [--baseline=AGENT] [--lines=N] [--batch=N] [--mix=usual] [--keep=DIR] callgrind\n"
                   "       %s [--baseline=AGENT] [--entries=N] [--keep=DIR] journal-callgrind\n"
                   "       %s [--baseline=AGENT] [--lines=N] [--batch=N] [--keep=DIR] events-callgrind\n"
                   "       %s [--runs=N] [--lines=N] selection\n"
                   "       %s [--lines=N] [--batch=N] [--keep=DIR] selection-callgrind\n"
                   "       %s [--runs=N] [--entries=N] journal-selection\n"
                   "       %s [--runs=N] [--baseline=AGENT] [--lines=N] [--entries=N] wakeups\n",
                   argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
      return 2;
    }
  }
  if (!g_baseline.empty()) {
    // The agent runs in a directory of its own: the path must not depend
    // on this one.
    char* absolute = ::realpath(g_baseline.c_str(), nullptr);
    if (absolute == nullptr || ::access(absolute, X_OK) != 0) {
      std::fprintf(stderr, "%s: --baseline=%s is not an executable file\n", argv[0], g_baseline.c_str());
      std::free(absolute);
      return 2;
    }
    g_baseline = absolute;
    std::free(absolute);
  }
  if (parts.empty()) parts = {"audit", "journal", "scaling"};
  curl_global_init(CURL_GLOBAL_DEFAULT);
  for (const std::string& part : parts) {
    if (part == "audit") g_baseline.empty() ? AuditBars(runs, 1'000'000) : AuditAgainstBaseline(runs, 1'000'000);
    if (part == "journal") g_baseline.empty() ? JournalBars(runs, 200'000) : JournalAgainstBaseline(runs, 200'000);
    if (part == "scaling") Scaling(std::max(1, runs / 2));
    if (part == "callgrind") Callgrind(lines, batch, keep, usual_mix);
    if (part == "events-callgrind") EventsCallgrind(lines, batch, keep);
    if (part == "selection") SelectionBars(runs, lines);
    if (part == "selection-callgrind") SelectionCallgrind(lines, batch, keep);
    if (part == "compression") Compression(runs, 1'000'000);
    if (part == "journal-callgrind") JournalCallgrind(entries, keep);
    if (part == "journal-selection") JournalSelectionBars(runs, entries == 20'000 ? 200'000 : entries);
    if (part == "wakeups") Wakeups(runs, lines, entries);
  }
  return g_failed ? 1 : 0;
}

}  // namespace
}  // namespace agent

int main(int argc, char** argv) { return agent::Main(argc, argv); }
