// The watch's own thread looks at the directory while another thread is
// held in a hand-over, and the follower's calls meet it under its lock:
// run under ThreadSanitizer.
#include "agents/linux/audit/rotation_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents/common/base/mutex.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_env.h"
#include "tests/support/test.h"

namespace agent {
namespace {

using testing::WaitFor;

class ListingEnv : public testing::FakeEnv {
 public:
  Status ListDirectory(const std::string& dir, std::vector<DirEntry>* out) override {
    ++listings;
    return FakeEnv::ListDirectory(dir, out);
  }
  std::atomic<int> listings{0};
};

// Takes groups at once until Close, then holds the next one until Open.
class GateSink : public EventSink {
 public:
  void Submit(Event) override {}
  void SubmitAll(std::vector<Event>* events) override {
    MutexLock lock(&mu_);
    ++groups_;
    while (closed_) cv_.Wait();
    events->clear();
  }
  void Close() {
    MutexLock lock(&mu_);
    closed_ = true;
  }
  void Open() {
    MutexLock lock(&mu_);
    closed_ = false;
    cv_.SignalAll();
  }
  int groups() {
    MutexLock lock(&mu_);
    return groups_;
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool closed_ GUARDED_BY(mu_) = false;
  int groups_ GUARDED_BY(mu_) = 0;
};

void Write(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

FileId IdOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return FileId::Of(st);
}

TEST(RotationWatchConcurrency, LooksWhileHeldBackAndTellsOfAFileDeletedUnread) {
  testing::TempDir dir;
  const std::string log = dir.Path("audit.log");
  Write(log, "a=1\n");
  ListingEnv env;
  LostFiles lost;
  testing::CapturedLog captured;
  RotationWatch watch(&env, log, &lost);
  GateSink sink;
  RotationWatch::HeldSink held(&watch, &sink);
  std::thread watching([&] { watch.RunWhileHeld(); });
  watch.Reading(IdOf(log), 0);

  // Hand-overs that go through at once, while the clock runs: no look.
  std::atomic<bool> busy{true};
  std::thread follower([&] {
    while (busy.load()) {
      std::vector<Event> group(1);
      held.SubmitAll(&group);
    }
  });
  for (int i = 0; i < 20; ++i) env.Advance(std::chrono::seconds(1));
  busy = false;
  follower.join();

  // Held in one: the watch looks once a second.
  sink.Close();
  const int before = sink.groups();
  follower = std::thread([&] {
    std::vector<Event> group(1);
    held.SubmitAll(&group);
  });
  ASSERT_TRUE(WaitFor([&] { return sink.groups() > before; }));
  auto looks = [&](int n) {
    const int at = env.listings.load();
    return WaitFor([&] {
      if (env.listings.load() >= at + n) return true;
      env.Advance(std::chrono::seconds(1));
      return false;
    });
  };
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  Write(log, "b=1\n");
  ASSERT_TRUE(looks(2));
  ASSERT_EQ(::rename(log.c_str(), (log + ".2").c_str()), 0);  // b, newer, rotated
  Write(log, "c=1\n");
  ASSERT_TRUE(looks(2));
  ASSERT_EQ(::unlink((log + ".2").c_str()), 0);
  ASSERT_TRUE(looks(3));
  sink.Open();
  follower.join();
  watch.Close();
  watching.join();
  EXPECT_EQ(lost.files.load(), 1u);
  EXPECT_EQ(lost.bytes.load(), 4u);
  EXPECT_EQ(watch.losses(), 1u);
  EXPECT_NE(captured.Text().find(log + ".2 (inode "), std::string::npos) << captured.Text();
}

}  // namespace
}  // namespace agent
