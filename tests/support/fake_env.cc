#include "tests/support/fake_env.h"

#include <thread>

namespace agent::testing {
namespace {

// The fake's epoch: far from zero on both clocks, so that code which
// subtracts periods from "now" stays in range; the real one is
// 2030-01-01T00:00:00Z.
constexpr std::chrono::seconds kSteadyEpoch{1'000'000};
constexpr std::chrono::seconds kRealEpoch{1'893'456'000};
// How often a sleeper looks at the fake clock, in real time.
constexpr std::chrono::milliseconds kPoll{1};

}  // namespace

FakeEnv::FakeEnv() : real_(Env::Default()) {}

Env::SteadyTime FakeEnv::SteadyNow() {
  return SteadyTime(kSteadyEpoch + std::chrono::nanoseconds(offset_ns_.load()));
}

Env::RealTime FakeEnv::RealNow() {
  return RealTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      kRealEpoch + std::chrono::nanoseconds(offset_ns_.load())));
}

bool FakeEnv::WaitUntil(CondVar* cv, SteadyTime deadline) {
  if (SteadyNow() >= deadline) return false;
  ++sleepers_;
  cv->WaitUntil(std::chrono::steady_clock::now() + kPoll);
  --sleepers_;
  return SteadyNow() < deadline;
}

bool FakeEnv::SleepUntil(const StopSignal& stop, SteadyTime deadline) {
  ++sleepers_;
  bool stopped = false;
  while (!(stopped = stop.given()) && SteadyNow() < deadline) stop.WaitFor(kPoll);
  --sleepers_;
  return stopped;
}

Status FakeEnv::ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  if (replace_file) return replace_file(path, data);
  return real_->ReplaceFile(path, data, mode);
}

Status FakeEnv::StartChild(const Subprocess::Options& options, std::unique_ptr<Subprocess>* out) {
  if (start_child) return start_child(options, out);
  return real_->StartChild(options, out);
}

void FakeEnv::Advance(std::chrono::nanoseconds d) { offset_ns_.fetch_add(d.count()); }

bool FakeEnv::AwaitSleepers(int n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (sleepers_.load() < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace agent::testing
