/*
 * Runs real programs such as sh, sleep and printf through Subprocess and checks what can be seen
 * from outside: captured output, wait statuses, files, /proc and waitpid. Output does the usual
 * round of start, drain and wait, while tests that signal, time out or destroy a child hold the
 * object themselves. PATH and the signal mask belong to the whole test process or thread, so tests
 * that change them put them back before checking results.
 */
#include "agents/common/base/subprocess.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using ::agent::testing::ReadFileOrEmpty;
using ::agent::testing::TempDir;
using ::testing::HasSubstr;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Collects output until end of file, which comes when the last write end of the pipe is closed. An
// interrupted read is retried; another error ends the loop with what was read so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Runs options to completion and returns its standard output.
std::string Output(const Subprocess::Options& options, int* status = nullptr) {
  std::unique_ptr<Subprocess> child;
  Status s = Subprocess::Start(options, &child);
  // ASSERT_TRUE needs a function returning void, so the failure is recorded here and the return
  // below keeps a null child from being used.
  EXPECT_TRUE(s.ok()) << s.message();
  if (!s.ok()) return "";
  // Drain before Wait: a child with more output than the pipe holds blocks in write and would not
  // exit until someone reads.
  std::string out = ReadAll(child->stdout_fd());
  int st = child->Wait();
  if (status != nullptr) *status = st;
  return out;
}

// printf applies its format again for each argument, so each bar in the output marks where one
// argument ended.
TEST(SubprocessTest, RunsProgramFromPathWithArgumentsAsGiven) {
  int status = -1;
  // One argument with blanks and quotes stays one argument: no shell.
  EXPECT_EQ(Output({.argv = {"printf", "%s|", "a b", "'c'", "$HOME"}}, &status), "a b|'c'|$HOME|");
  EXPECT_EQ(Subprocess::DescribeStatus(status), "exit status 0");
}

TEST(SubprocessTest, MissingProgramIsAnErrorFromStart) {
  TempDir dir;
  // Copied into a string, because the setenv below may invalidate the pointer getenv returned.
  std::string old_path = ::getenv("PATH");
  ::setenv("PATH", dir.path().c_str(), 1);
  std::unique_ptr<Subprocess> child;
  Status s = Subprocess::Start({.argv = {"journalctl"}}, &child);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "exec: \"journalctl\": executable file not found in $PATH");
  EXPECT_EQ(child, nullptr);

  // A name with a '/' skips the PATH search, so this failure comes from posix_spawn and carries an
  // errno, which the search error above does not.
  s = Subprocess::Start({.argv = {dir.path() + "/nothing"}}, &child);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("nothing\": No such file or directory"));
  EXPECT_EQ(s.sys_errno(), ENOENT);

  // Found on PATH but not executable: skipped like the shell does.
  std::ofstream(dir.path() + "/plain") << "#!/bin/sh\n";
  ::setenv("PATH", dir.path().c_str(), 1);
  s = Subprocess::Start({.argv = {"plain"}}, &child);
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_FALSE(s.ok());
}

TEST(SubprocessTest, EnvironmentAndWorkingDirectory) {
  TempDir dir;
  ::setenv("SUBPROCESS_TEST_INHERITED", "yes", 1);
  EXPECT_EQ(Output({.argv = {"sh", "-c", "echo $SUBPROCESS_TEST_INHERITED"}}), "yes\n");
  // A non-empty env replaces the environment instead of adding to it: the first variable now
  // expands to nothing and only the second prints.
  EXPECT_EQ(Output({.argv = {"/bin/sh", "-c", "echo $SUBPROCESS_TEST_INHERITED$ONLY"}, .env = {"ONLY=this"}}),
            "this\n");
  EXPECT_EQ(Output({.argv = {"pwd"}, .cwd = dir.path()}), dir.path() + "\n");

  std::unique_ptr<Subprocess> child;
  // The directory change happens in the child, and its failure comes back as the result of
  // posix_spawn. The errno text names no path; it is in the message because Start adds cwd to the
  // context.
  Status s = Subprocess::Start({.argv = {"pwd"}, .cwd = dir.path() + "/missing"}, &child);
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("/missing"));
}

TEST(SubprocessTest, StreamModes) {
  TempDir dir;
  std::string out = dir.path() + "/out", err = dir.path() + "/err";
  std::ofstream(err) << "old content that must go";
  // stdin on the null device: cat ends at once.
  int status = -1;
  Subprocess::Options cat{.argv = {"cat"}};
  EXPECT_EQ(Output(cat, &status), "");
  EXPECT_EQ(status, 0);

  Subprocess::Options files{.argv = {"sh", "-c", "echo to-out; echo to-err >&2"},
                            .stdout_mode = Subprocess::Stream::kFile,
                            .stderr_mode = Subprocess::Stream::kFile,
                            .stdout_path = out,
                            .stderr_path = err};
  std::unique_ptr<Subprocess> child;
  ASSERT_TRUE(Subprocess::Start(files, &child).ok());
  EXPECT_EQ(child->stdout_fd(), -1);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(ReadFileOrEmpty(out), "to-out\n");
  EXPECT_EQ(ReadFileOrEmpty(err), "to-err\n");
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // open applies the umask to 0644, so this holds under a umask that takes none of those bits,
  // such as 022.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Standard error on the null device is discarded.
  EXPECT_EQ(Output({.argv = {"sh", "-c", "echo x >&2; echo y"}}), "y\n");

  // This start and the next fail while the streams are planned, before a process exists. Start
  // sets its output only on success, so child still holds the finished one from above.
  Status s = Subprocess::Start({.argv = {"cat"}, .stdin_mode = Subprocess::Stream::kPipe}, &child);
  EXPECT_FALSE(s.ok());
  s = Subprocess::Start({.argv = {"true"}, .stdout_mode = Subprocess::Stream::kFile,
                         .stdout_path = dir.path() + "/no/such/dir"},
                        &child);
  EXPECT_THAT(s.message(), HasSubstr("/no/such/dir"));
}

TEST(SubprocessTest, ChildGetsOnlyItsStandardDescriptors) {
  // Whatever this process holds open (the first child's pipe among it)
  // stays out of the second child.
  std::unique_ptr<Subprocess> first, second;
  ASSERT_TRUE(Subprocess::Start({.argv = {"sleep", "30"}}, &first).ok());
  ASSERT_TRUE(Subprocess::Start({.argv = {"sleep", "30"}}, &second).ok());
  std::set<std::string> fds;
  std::string dir = "/proc/" + std::to_string(second->pid()) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = ::readdir(d)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (e->d_name[0] != '.') fds.insert(e->d_name);
  }
  ::closedir(d);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

// SIGTERM is blocked in this thread across Start, the mask a child would normally inherit. If it
// stayed blocked in the child, the signal would remain pending and sleep would end after 30
// seconds with exit status 0.
TEST(SubprocessTest, ChildStartsWithSignalsUnblocked) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old);
  std::unique_ptr<Subprocess> child;
  Status s = Subprocess::Start({.argv = {"sleep", "30"}}, &child);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(child->Signal(SIGTERM));
  EXPECT_EQ(Subprocess::DescribeStatus(child->Wait()), "signal: terminated");
}

TEST(SubprocessTest, ReapedChildIsNeverSignalled) {
  std::unique_ptr<Subprocess> child;
  ASSERT_TRUE(Subprocess::Start({.argv = {"sh", "-c", "exit 3"}}, &child).ok());
  int status = child->Wait();
  EXPECT_EQ(Subprocess::DescribeStatus(status), "exit status 3");
  EXPECT_FALSE(child->Signal(SIGKILL));
  // The raw status is 3 << 8, or 768. On this second call waitid fails with ECHILD, which Exited
  // counts as exited, and Reap returns the stored value without another waitpid.
  EXPECT_EQ(child->Wait(), status);
}

TEST(SubprocessTest, WaitUntilTimesOutThenReaps) {
  std::unique_ptr<Subprocess> child;
  ASSERT_TRUE(Subprocess::Start({.argv = {"sleep", "30"}}, &child).ok());
  int status = -1;
  // The pauses between looks grow as 1, 2, 4 and 8 ms, and the next is cut from 16 to at most the
  // 5 ms left. The time-out leaves the child unreaped, so the Signal below still reaches it.
  EXPECT_FALSE(child->WaitUntil(steady_clock::now() + std::chrono::milliseconds(20), &status));
  EXPECT_TRUE(child->Signal(SIGKILL));
  // The 10 seconds are only an upper limit, kept below the 30 of sleep so that a lost SIGKILL
  // shows up as a time-out.
  EXPECT_TRUE(child->WaitUntil(steady_clock::now() + seconds(10), &status));
  EXPECT_EQ(Subprocess::DescribeStatus(status), "signal: killed");
}

TEST(SubprocessTest, DestructorKillsAndReapsRunningChild) {
  std::unique_ptr<Subprocess> child;
  ASSERT_TRUE(Subprocess::Start({.argv = {"sleep", "30"}}, &child).ok());
  // Saved first, since the object that knows the pid is gone after the reset.
  pid_t pid = child->pid();
  child.reset();
  // Reaped: no longer our child, and gone from the process table.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // Signal 0 delivers nothing and only checks whether the pid exists.
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(SubprocessTest, DescribeStatus) {
  // The statuses are built by hand in the Linux layout: exit code in bits 8 to 15, terminating
  // signal in the low seven bits, 0x80 for a core dump. SIGSEGV is 11, so the last case is 139.
  // The expected signal texts start in lower case because DescribeStatus lowers the first letter
  // of the system's description.
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {0, "exit status 0"},
      {1 << 8, "exit status 1"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGTERM, "signal: terminated"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Subprocess::DescribeStatus(c.status), c.text) << c.status;
}

}  // namespace
}  // namespace agent
