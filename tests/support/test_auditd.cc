/*
 * Runs a private audit daemon for the life of an object and puts the host's audit settings back
 * afterwards. The constructor goes step by step: look at the kernel's audit status, write a
 * configuration, start the daemon, wait for it to register, switch auditing on, add the rules. A
 * step that fails sets why_ and returns with ready_ still false. The destructor undoes just the
 * steps that were reached, going by rules_added_, enabled_before_ and daemon_. The auditctl calls
 * go through Run, which waits for each to finish.
 */
#include "tests/support/test_auditd.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "tests/support/test.h"

namespace agent::testing {
namespace {

// Runs argv to its end: its exit status and standard output.
int Run(std::vector<std::string> argv, std::string* out = nullptr) {
  std::unique_ptr<Subprocess> child;
  if (!Subprocess::Start(Subprocess::Options{.argv = std::move(argv)}, &child).ok()) return -1;
  std::string text;
  char buf[4096];
  // The output is read to its end before Wait; a child with more output than the pipe holds would
  // otherwise block and never exit.
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  int status = child->Wait();
  if (out != nullptr) *out = text;
  // A child ended by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The value of name in auditctl -s's output.
std::string StatusValue(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    // The space is part of the match, so a longer name that merely begins with this one is passed
    // over. "pid 812" gives "812" for "pid".
    if (line.rfind(name + " ", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// Splits at white space with no quoting, so a rule's program path and key must not contain any.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

TestAuditd::TestAuditd(const std::string& dir, const std::string& format, const std::string& program,
                       const std::string& key)
    : TestAuditd(dir, format, {Audited{program, key}}) {}

TestAuditd::TestAuditd(const std::string& dir, const std::string& format, std::vector<Audited> audited)
    : dir_(dir), audited_(std::move(audited)) {
  std::string status;
  if (::access("/usr/sbin/auditd", X_OK) != 0 || Run({"auditctl", "-s"}, &status) != 0) {
    why_ = "no auditd, or the kernel's audit cannot be controlled here";
    return;
  }
  // The kernel reports pid 0 while no audit daemon is registered. A status without a pid line
  // gives "" and is refused as well.
  if (StatusValue(status, "pid") != "0") {
    why_ = "an audit daemon runs already (pid " + StatusValue(status, "pid") + ")";
    return;
  }
  available_ = true;
  // Taken before anything is changed; being non-empty also tells the destructor that there is a
  // setting to put back.
  enabled_before_ = StatusValue(status, "enabled");
  ::mkdir((dir_ + "/plugins.d").c_str(), 0750);
  // auditd refuses a configuration that others may write.
  const std::string conf = dir_ + "/auditd.conf";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the daemon reads it.
  std::ofstream(conf) << "local_events = yes\nwrite_logs = yes\nlog_file = " << log_path()
                      << "\nlog_group = root\nlog_format = " << format
                      << "\nflush = INCREMENTAL_ASYNC\nfreq = 1\nmax_log_file = 100\nnum_logs = 5\n"
                         "priority_boost = 0\nname_format = NONE\nmax_log_file_action = ROTATE\n"
                         "space_left = 2\nspace_left_action = IGNORE\nadmin_space_left = 1\n"
                         "admin_space_left_action = IGNORE\ndisk_full_action = IGNORE\n"
                         "disk_error_action = IGNORE\ntcp_listen_queue = 5\ntcp_max_per_addr = 1\n"
                         "tcp_client_max_idle = 0\ntransport = TCP\ndistribute_network = no\n"
                         "q_depth = 2000\noverflow_action = IGNORE\nmax_restarts = 0\nplugin_dir = "
                      << dir_ << "/plugins.d\nend_of_event_timeout = 2\n";
  ::chmod(conf.c_str(), 0640);
  Subprocess::Options o;
  // With -n auditd stays in the foreground, so the child's pid is the daemon's own. The wait below
  // and the later signals depend on that.
  o.argv = {"/usr/sbin/auditd", "-n", "-c", dir_};
  o.stdout_mode = Subprocess::Stream::kFile;
  o.stdout_path = dir_ + "/auditd.out";
  o.stderr_mode = Subprocess::Stream::kFile;
  o.stderr_path = dir_ + "/auditd.err";
  if (Status s = Subprocess::Start(o, &daemon_); !s.ok()) {
    why_ = "auditd: " + s.message();
    return;
  }
  const pid_t pid = daemon_->pid();
  // A running process is not enough: the kernel must name this very pid as its audit daemon, and
  // the log must exist for readers to open.
  if (!WaitFor([&] {
        std::string s;
        return Run({"auditctl", "-s"}, &s) == 0 && StatusValue(s, "pid") == std::to_string(pid) &&
               ::access(log_path().c_str(), F_OK) == 0;
      })) {
    why_ = "auditd did not start: " + ReadFileOrEmpty(dir_ + "/auditd.err");
    return;
  }
  if (Run({"auditctl", "-e", "1"}) != 0) {
    why_ = "auditctl -e 1 failed";
    return;
  }
  for (const Audited& a : audited_) {
    std::vector<std::string> add = {"auditctl", "-a"};
    for (const std::string& w : Words(Rule(a))) add.push_back(w);
    if (Run(add) != 0) {
      why_ = "auditctl could not add the rule " + Rule(a);
      return;
    }
    // Counted only after auditctl succeeded, so the first rules_added_ entries of audited_ are
    // exactly the rules to delete.
    ++rules_added_;
  }
  ready_ = true;
}

// Adding and deleting share this text, because auditctl -d removes a rule only when its fields
// match the one added.
std::string TestAuditd::Rule(const Audited& a) {
  return "always,exit -F arch=b64 -S execve -F exe=" + a.program + " -F key=" + a.key;
}

TestAuditd::~TestAuditd() {
  for (size_t i = 0; i < rules_added_; ++i) {
    std::vector<std::string> del = {"auditctl", "-d"};
    for (const std::string& w : Words(Rule(audited_[i]))) del.push_back(w);
    Run(del);
  }
  if (!enabled_before_.empty()) Run({"auditctl", "-e", enabled_before_});
  if (daemon_ != nullptr) {
    daemon_->Signal(SIGTERM);
    int status;
    // A daemon that ignores SIGTERM for 10 s is killed, so the destructor does not wait on it for
    // ever.
    if (!daemon_->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &status)) {
      daemon_->Signal(SIGKILL);
      daemon_->Wait();
    }
  }
}

bool TestAuditd::Rotate() {
  const std::string rotated = log_path() + ".1";
  if (daemon_ == nullptr || !daemon_->Signal(SIGUSR1)) return false;
  // The log is missing for a moment between the rename and the creation of the new one, so both
  // names are looked for.
  return WaitFor([&] { return ::access(rotated.c_str(), F_OK) == 0 && ::access(log_path().c_str(), F_OK) == 0; });
}

}  // namespace agent::testing
