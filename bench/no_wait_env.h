// NoWaitEnv: the tests' fake environment with its waits cut out, for the
// benchmarks of a component that sleeps between rounds of work: a sleep
// moves the fake clock to its deadline at once. Any thread may call it.
#pragma once

#include "tests/support/fake_env.h"

namespace agent {

class NoWaitEnv : public testing::FakeEnv {
 public:
  bool SleepUntil(const StopSignal& stop, SteadyTime deadline) override {
    const SteadyTime now = SteadyNow();
    if (deadline > now) Advance(deadline - now);
    return stop.given();
  }
};

}  // namespace agent
