/*
 * Runs a private systemd-journald as a child process and keeps its settings, sockets and journal
 * files apart by one generated name. The constructor writes the settings before any start, because
 * journald reads them as it comes up. Sending, reading, rotating and finding files all derive
 * their socket, option or directory from that name. The destructor ends the process first and
 * deletes the files afterwards, so nothing is still writing to them.
 */
#include "tests/support/journal_namespace.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "agents/common/base/env.h"
#include "tests/support/agent_process.h"

namespace agent::testing {
namespace {

std::string MachineId() {
  std::string id = ReadFileOrEmpty("/etc/machine-id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

void RemoveTree(const std::string& path) {
  std::string cmd = "rm -rf '" + path + "'";
  (void)!std::system(cmd.c_str());
}

}  // namespace

JournalNamespace::JournalNamespace(bool start, const std::string& settings) {
  static std::atomic<int> made{0};
  // The pid separates test processes and the counter separates objects within one: in process 4211
  // the second object is "agt4211x1".
  name_ = "agt" + std::to_string(::getpid()) + "x" + std::to_string(made++);
  const std::string conf = "/run/systemd/journald@" + name_ + ".conf.d";
  ::mkdir("/run/systemd", 0755);
  ::mkdir(conf.c_str(), 0755);
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before Start launches journald.
  std::ofstream(conf + "/50-agent-tests.conf") << "[Journal]\nRateLimitIntervalSec=0\n" << settings;
  if (start) Start();
}

JournalNamespace::~JournalNamespace() {
  if (journald_ != nullptr) {
    journald_->Signal(SIGTERM);
    int status;
    // After ten seconds without an exit, Kill forces the end and reaps the child; the reset below
    // then finds a null pointer.
    if (!journald_->WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(10), &status)) Kill();
    journald_.reset();
  }
  RemoveTree(Directory("/var/log/journal"));
  RemoveTree(Directory("/run/log/journal"));
  RemoveTree("/run/systemd/journal." + name_);
  RemoveTree("/run/systemd/journald@" + name_ + ".conf.d");
}

std::string JournalNamespace::Directory(const std::string& root) const {
  return root + "/" + MachineId() + "." + name_;
}

bool JournalNamespace::Start() {
  if (journald_ != nullptr) return true;
  Subprocess::Options o{.argv = {"/lib/systemd/systemd-journald", name_},
                        .stdout_mode = Subprocess::Stream::kNull};
  if (!Subprocess::Start(o, &journald_).ok()) {
    journald_.reset();
    return false;
  }
  // A running child may not have its socket yet, so sends are retried until one succeeds. Each
  // successful start therefore adds a "listening" entry that tests counting entries will meet.
  return WaitFor([&] { return Send({{"MESSAGE", "listening"}}).ok(); }, std::chrono::milliseconds(10000));
}

void JournalNamespace::Kill() {
  if (journald_ == nullptr) return;
  journald_->Signal(SIGKILL);
  journald_->Wait();
  journald_.reset();
}

Status JournalNamespace::Send(const TestJournald::Fields& fields) const {
  return TestJournald::Send(fields, "/run/systemd/journal." + name_ + "/socket");
}

std::string JournalNamespace::Journalctl(std::vector<std::string> args) const {
  args.insert(args.begin(), {"journalctl", "--namespace=" + name_});
  return Output(std::move(args));
}

bool JournalNamespace::Rotate() const {
  std::unique_ptr<Subprocess> child;
  Subprocess::Options o{.argv = {"journalctl", "--namespace=" + name_, "--rotate"},
                        .stdout_mode = Subprocess::Stream::kNull};
  return Subprocess::Start(o, &child).ok() && child->Wait() == 0;
}

bool JournalNamespace::Vacuum() const {
  std::unique_ptr<Subprocess> child;
  Subprocess::Options o{.argv = {"journalctl", "--namespace=" + name_, "--vacuum-files=1"},
                        .stdout_mode = Subprocess::Stream::kNull};
  return Subprocess::Start(o, &child).ok() && child->Wait() == 0;
}

std::string JournalNamespace::ActiveFile() const {
  for (const char* root : {"/var/log/journal", "/run/log/journal"}) {
    std::string path = Directory(root) + "/system.journal";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

std::vector<std::string> JournalNamespace::ArchivedFiles() const {
  std::vector<std::string> files;
  for (const char* root : {"/var/log/journal", "/run/log/journal"}) {
    const std::string dir = Directory(root);
    std::vector<Env::DirEntry> entries;
    if (!Env::Default()->ListDirectory(dir, &entries).ok()) continue;
    std::vector<std::string> names;
    for (const Env::DirEntry& e : entries) {
      // The "@" marks archives; the active system.journal does not match.
      if (e.name.rfind("system@", 0) == 0) names.push_back(dir + "/" + e.name);
    }
    // Sorting is per root, so files under /var/log/journal come before those under
    // /run/log/journal whatever their age.
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
  }
  return files;
}

}  // namespace agent::testing
