#pragma once
// The service's rate limits: what a 429 with Retry-After, or an X-Sentry-Rate-Limits header on
// any answer, asks the client to hold back, per data category, and until when.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "crash/envelope.hpp"

namespace crash {

// What is held back and for how long from now, by category ("" stands for every category): the
// form in which one process hands its limits to another that reports for the same run.
using RateLimitHolds = std::map<std::string, std::chrono::milliseconds, std::less<>>;

class RateLimits {
 public:
  using Clock = std::chrono::steady_clock;

  // Applies one answer of the service. `rate_limits` (X-Sentry-Rate-Limits) wins over
  // `retry_after`; a 429 with neither holds everything back for 60 s.
  void update(long status, const std::optional<std::string>& retry_after,
              const std::optional<std::string>& rate_limits, Clock::time_point now,
              std::chrono::system_clock::time_point wall_now = std::chrono::system_clock::now());

  bool is_limited(std::string_view category, Clock::time_point now) const;

  // The envelope without the items of limited categories (an event's attachments go with it);
  // nothing when no item is left.
  std::optional<Envelope> filter(Envelope envelope, Clock::time_point now) const;

  // The holds still in force at `now`, and taking over another process's (a longer hold wins).
  RateLimitHolds holds(Clock::time_point now) const;
  void adopt(const RateLimitHolds& holds, Clock::time_point now);

  // The data category of an envelope item type ("event" is "error", "session" is "session", ...).
  static std::string_view category_of(std::string_view item_type);

 private:
  void hold(const std::string& category, Clock::time_point until);
  std::map<std::string, Clock::time_point, std::less<>> until_;  // "" stands for every category
};

}  // namespace crash
