// RetrySchedule: the pauses of one delivery between its attempts, and what
// a server's Retry-After header makes of them.
//
// Without jitter the pauses are 1s, 2s, 4s ... doubling up to 1m0s, and
// 1m0s from then on. With jitter ("full jitter") each pause is drawn
// uniformly from [0, that step], in whole milliseconds, so that agents that
// failed together do not come back together; the steps still double up to
// the same cap. A pause a server asks for (ParseRetryAfter) is a floor under
// the next pause, itself capped at kMaxRetryAfter.
//
// Plain data for the one thread that owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>

namespace agent {

inline constexpr std::chrono::seconds kFirstRetryStep{1};
inline constexpr std::chrono::seconds kMaxRetryStep{60};
// The longest pause a Retry-After may impose: a server that asks for more
// (a date far off, a typo) still hears from the agent every five minutes.
inline constexpr std::chrono::seconds kMaxRetryAfter{300};

class RetrySchedule {
 public:
  // seed feeds the jitter's generator; unused without jitter.
  RetrySchedule(bool jitter, uint64_t seed) : jitter_(jitter), rng_(seed) {}

  // The pause before the next attempt; moves on to the next step.
  std::chrono::nanoseconds Next();
  // A pause drawn uniformly from [0, bound], in whole milliseconds.
  std::chrono::nanoseconds Spread(std::chrono::nanoseconds bound);

 private:
  const bool jitter_;
  std::chrono::nanoseconds step_ = kFirstRetryStep;
  std::mt19937_64 rng_;
};

// A Retry-After header's value as a pause from now: delay-seconds (digits
// only), or an HTTP date (RFC 9110: IMF-fixdate, and the obsolete RFC 850
// and asctime forms), a date already past giving 0. Nothing for anything
// else. Values beyond kMaxRetryAfter come back as kMaxRetryAfter + 1s, so
// that the caller can tell that the cap applied.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

}  // namespace agent
