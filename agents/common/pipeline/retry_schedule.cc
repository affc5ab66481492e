#include "agents/common/pipeline/retry_schedule.h"

#include <curl/curl.h>

#include <algorithm>
#include <string>

namespace agent {

std::chrono::nanoseconds RetrySchedule::Next() {
  const std::chrono::nanoseconds step = step_;
  step_ = std::min<std::chrono::nanoseconds>(step_ * 2, kMaxRetryStep);
  return jitter_ ? Spread(step) : step;
}

std::chrono::nanoseconds RetrySchedule::Spread(std::chrono::nanoseconds bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  if (ms <= 0) return std::chrono::nanoseconds::zero();
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, ms)(rng_));
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now) {
  constexpr std::chrono::seconds kBeyond = kMaxRetryAfter + std::chrono::seconds(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // Any number of digits: a long run is simply far beyond the cap.
    int64_t secs = 0;
    for (char c : value) {
      secs = secs * 10 + (c - '0');
      if (secs > kBeyond.count()) return kBeyond;
    }
    return std::chrono::seconds(secs);
  }
  // libcurl reads every date form HTTP allows (and a few more, which a
  // server has no reason to send).
  const time_t when = curl_getdate(std::string(value).c_str(), nullptr);
  if (when == -1) return std::nullopt;
  const int64_t secs = static_cast<int64_t>(when) - std::chrono::system_clock::to_time_t(now);
  return std::chrono::seconds(std::clamp<int64_t>(secs, 0, kBeyond.count()));
}

}  // namespace agent
