// A process at its limit of open files is told so: the reasons that the
// client and the native journal reader give when the system refuses them a
// descriptor, rather than a refused connection or a missing right. The
// limit is lowered in this process for the length of each case.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents/common/base/scoped_fd.h"
#include "agents/common/base/stop_signal.h"
#include "agents/common/pipeline/client.h"
#include "agents/linux/journal/native_journal_reader.h"
#include "tests/support/captured_log.h"
#include "tests/support/event_server.h"
#include "tests/support/fake_env.h"
#include "tests/support/journal_namespace.h"
#include "tests/support/test.h"

namespace agent::testing {
namespace {

// Descriptors in use by this process now.
size_t OpenDescriptors() {
  std::vector<Env::DirEntry> fds;
  EXPECT_TRUE(Env::Default()->ListDirectory("/proc/self/fd", &fds).ok());
  return fds.size() - 1;  // the listing's own
}

// Lowers the soft limit of open files for its lifetime.
class FileLimit {
 public:
  explicit FileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  FileLimit(const FileLimit&) = delete;
  FileLimit& operator=(const FileLimit&) = delete;

 private:
  struct rlimit saved_;
};

// Takes every descriptor left under the limit for its lifetime.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    for (;;) {
      ScopedFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (fd.get() < 0) break;
      held_.push_back(std::move(fd));
    }
  }

 private:
  std::vector<ScopedFd> held_;
};

TEST(DescriptorsTest, ClientSaysThatNoSocketCouldBeHad) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's runtime misreads memory when it finds no descriptor left";
#endif
  EventServer server;
  ASSERT_TRUE(server.started());
  Config cfg;
  cfg.ServerURL = server.url();
  cfg.APIKey = server.api_key();
  cfg.AgentID = "a1";
  std::unique_ptr<Client> client;
  ASSERT_TRUE(NewClient(cfg, "linux", &client).ok());
  StopSignal never;
  ASSERT_TRUE(client->SendHeartbeat(never).ok());
  Status refused;
  {
    // A few hundred at most to take, whatever the hard limit.
    FileLimit limit(OpenDescriptors() + 64);
    AllDescriptorsTaken taken;
    // A connection of its own, which needs a new socket.
    std::unique_ptr<Client> fresh;
    ASSERT_TRUE(NewClient(cfg, "linux", &fresh).ok());
    refused = fresh->SendHeartbeat(never);
  }
  EXPECT_EQ(refused.message(), "Post \"" + server.url() +
                                   "/v1/heartbeat\": cannot open a socket: Too many open files (the agent has as "
                                   "many files open as its limit allows)");
  EXPECT_TRUE(client->SendHeartbeat(never).ok());
}

// sd-journal passes over files it cannot open without a word; near the
// limit the reader says so, not that it may lack the right to read.
TEST(DescriptorsTest, NativeReaderSaysThatTheLimitOfOpenFilesIsTooLow) {
  JournalNamespace absent(false);  // no journal file at all
  const std::string few = "journald: no journal file can be opened: the agent has ";
  const std::string right = "journald: no journal file can be read (does the agent need root, or membership of "
                            "the systemd-journal group?); trying again every 1s";
  struct Entries : JournalEntries {
    const std::string& cursor() const override { return cursor_; }
    void ForgetCursor() override {}
    JsonMemberSink* Begin() override { return nullptr; }
    void End() override {}
    bool Line(std::string_view) override { return false; }
    void Flush() override {}
    void Skipped(Skip) override {}
    std::string cursor_;
  } out;
  for (bool near_the_limit : {true, false}) {
    SCOPED_TRACE(near_the_limit ? "near the limit" : "far from it");
    CapturedLog log;
    FakeEnv env;
    StopSignal stop;
    std::optional<FileLimit> limit;
    if (near_the_limit) limit.emplace(OpenDescriptors() + 8);
    NativeJournalReader reader(&env, 1 << 20, {.journal_namespace = absent.name()});
    std::thread following([&] { reader.Follow(&out, stop); });
    const bool said = WaitFor([&] { return !log.Containing("journald: ").empty(); });
    stop.Give();
    following.join();
    limit.reset();
    ASSERT_TRUE(said) << log.Text();
    const std::vector<std::string> lines = log.Containing("journald: ");
    if (near_the_limit) {
      EXPECT_EQ(lines[0].rfind(few, 0), 0u) << lines[0];
      EXPECT_NE(lines[0].find(" descriptors open (the limit of open files, ulimit -n or LimitNOFILE=, is too low); "
                              "trying again every 1s"),
                std::string::npos)
          << lines[0];
    } else {
      EXPECT_EQ(lines[0], right);
    }
  }
}

}  // namespace
}  // namespace agent::testing
