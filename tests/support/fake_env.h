// FakeEnv: an Env whose clocks move only when the test says so. Both clocks
// start at a fixed moment and Advance moves them together; timed waits end
// when the fake steady clock reaches their deadline (or their stop signal is
// given), however little real time has passed. Files and children are the
// real system's unless a test replaces start_child.
//
// Any thread may call any method. A test typically waits with
// AwaitSleepers until the component under test sleeps, then advances.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

#include "agents/common/base/env.h"

namespace agent::testing {

class FakeEnv : public Env {
 public:
  FakeEnv();

  SteadyTime SteadyNow() override;
  RealTime RealNow() override;
  bool WaitUntil(CondVar* cv, SteadyTime deadline) override;
  bool SleepUntil(const StopSignal& stop, SteadyTime deadline) override;

  Status Stat(const std::string& path, struct stat* st) override { return real_->Stat(path, st); }
  Status OpenForReading(const std::string& path, ScopedFd* out) override { return real_->OpenForReading(path, out); }
  Status ListDirectory(const std::string& dir, std::vector<DirEntry>* out) override {
    return real_->ListDirectory(dir, out);
  }
  Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) override;
  Status StartChild(const Subprocess::Options& options, std::unique_ptr<Subprocess>* out) override;

  // Moves both clocks on by d; sleepers whose deadline it reaches wake.
  void Advance(std::chrono::nanoseconds d);
  // Waits (in real time, up to timeout) until at least n threads are inside
  // SleepUntil or WaitUntil with a deadline not yet reached.
  bool AwaitSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // How many threads sleep now.
  int sleepers() const { return sleepers_.load(); }

  // When set, ReplaceFile and StartChild call these instead of the system.
  std::function<Status(const std::string& path, std::string_view data)> replace_file;
  std::function<Status(const Subprocess::Options& options, std::unique_ptr<Subprocess>* out)> start_child;

 private:
  Env* const real_;
  std::atomic<int64_t> offset_ns_{0};
  std::atomic<int> sleepers_{0};
};

}  // namespace agent::testing
