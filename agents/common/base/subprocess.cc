#include "agents/common/base/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "agents/common/base/scoped_fd.h"

extern char** environ;

namespace agent {
namespace {

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The path to run for name: name itself when it holds a '/', otherwise the
// first executable file called name in a directory of PATH (an empty entry
// meaning the working directory), as the shell would find it.
Status FindProgram(const std::string& name, std::string* path) {
  if (name.find('/') != std::string::npos) {
    *path = name;
    return Status();
  }
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path != nullptr ? env_path : "/bin:/usr/bin";
  for (;;) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = dir.empty() ? name : std::string(dir) + "/" + name;
    if (IsExecutableFile(candidate)) {
      *path = std::move(candidate);
      return Status();
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Status::Error("exec: \"" + name + "\": executable file not found in $PATH");
}

// Points child descriptor target at what mode asks for. Descriptors opened
// here are kept in *keep until the child has started.
Status PlanStream(Subprocess::Stream mode, int target, const std::string& path,
                  posix_spawn_file_actions_t* actions, ScopedFd* keep) {
  int fd = -1;
  switch (mode) {
    case Subprocess::Stream::kInherit:
      return Status();
    case Subprocess::Stream::kPipe:
      return Status::Error("only standard output can be a pipe");
    case Subprocess::Stream::kNull:
      fd = ::open("/dev/null", (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return Status::FromErrno(errno, "open /dev/null");
      break;
    case Subprocess::Stream::kFile:
      if (target == STDIN_FILENO) return Status::Error("standard input cannot be a file");
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return Status::FromErrno(errno, "open " + path);
      break;
  }
  keep->reset(fd);
  // dup2 onto the target clears close-on-exec there, and only there.
  int err = posix_spawn_file_actions_adddup2(actions, fd, target);
  if (err != 0) return Status::FromErrno(err, "posix_spawn_file_actions_adddup2");
  return Status();
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Status Subprocess::Start(const Options& options, std::unique_ptr<Subprocess>* out) {
  if (options.argv.empty() || options.argv[0].empty()) return Status::Error("exec: no program given");
  std::string program;
  Status s = FindProgram(options.argv[0], &program);
  if (!s.ok()) return s;

  SpawnActions actions;
  ScopedFd in_fd, err_fd, out_fd, pipe_read;
  s = PlanStream(options.stdin_mode, STDIN_FILENO, "", actions.get(), &in_fd);
  if (s.ok()) s = PlanStream(options.stderr_mode, STDERR_FILENO, options.stderr_path, actions.get(), &err_fd);
  if (!s.ok()) return s;
  if (options.stdout_mode == Stream::kPipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Status::FromErrno(errno, "pipe");
    pipe_read.reset(fds[0]);
    out_fd.reset(fds[1]);
    int err = posix_spawn_file_actions_adddup2(actions.get(), out_fd.get(), STDOUT_FILENO);
    if (err != 0) return Status::FromErrno(err, "posix_spawn_file_actions_adddup2");
  } else {
    s = PlanStream(options.stdout_mode, STDOUT_FILENO, options.stdout_path, actions.get(), &out_fd);
    if (!s.ok()) return s;
  }
  // Descriptors that others opened without close-on-exec (or that the agent
  // itself inherited) stay out of the child too.
  int close_err = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (close_err != 0) return Status::FromErrno(close_err, "posix_spawn_file_actions_addclosefrom_np");
  if (!options.cwd.empty()) {
    int err = posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
    if (err != 0) return Status::FromErrno(err, "posix_spawn_file_actions_addchdir_np");
  }

  // The agent blocks or ignores signals for its own handling; its children
  // should not inherit that.
  SpawnAttr attr;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);
  posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = CStrings(options.argv);
  std::vector<char*> env;
  if (!options.env.empty()) env = CStrings(options.env);
  pid_t pid;
  // glibc reports a failed exec (or chdir) in the child as this result.
  int err = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(),
                        options.env.empty() ? environ : env.data());
  if (err != 0) {
    std::string context = "exec \"" + program + "\"";
    if (!options.cwd.empty()) context += " in " + options.cwd;
    return Status::FromErrno(err, context);
  }
  out->reset(new Subprocess(pid, pipe_read.release()));
  return Status();
}

Subprocess::~Subprocess() {
  Signal(SIGKILL);
  Wait();
}

bool Subprocess::Signal(int sig) {
  MutexLock lock(&mu_);
  if (reaped_) return false;
  // Not yet reaped, so pid_ still names our child (perhaps a zombie): the
  // pid cannot have been reused.
  ::kill(pid_, sig);
  return true;
}

bool Subprocess::Exited(bool no_hang) {
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    // WNOWAIT leaves the child a zombie; Reap collects it under mu_.
    int r = ::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | (no_hang ? WNOHANG : 0));
    if (r == 0) return info.si_pid != 0;
    if (errno == EINTR) continue;
    // ECHILD: already reaped by an earlier Wait.
    return true;
  }
}

int Subprocess::Reap() {
  MutexLock lock(&mu_);
  if (!reaped_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
  }
  return status_;
}

int Subprocess::Wait() {
  Exited(false);
  return Reap();
}

bool Subprocess::WaitUntil(std::chrono::steady_clock::time_point deadline, int* status) {
  // Children give no descriptor to wait on here; a short, growing pause
  // between looks keeps this cheap for the rare callers that need a limit.
  auto pause = std::chrono::milliseconds(1);
  while (!Exited(true)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  *status = Reap();
  return true;
}

std::string Subprocess::DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* descr = sigdescr_np(sig);
    std::string text = descr != nullptr ? descr : "signal " + std::to_string(sig);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    text = "signal: " + text;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);
}

}  // namespace agent
