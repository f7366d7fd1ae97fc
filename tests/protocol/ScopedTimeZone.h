// Sets the process time zone to a POSIX TZ rule for a test's scope and restores it afterwards,
// so that local-time code can be checked away from UTC.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace lanvex::testing {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* ARule) {
    if (const char* LOld = std::getenv("TZ")) FOld = LOld;
    ::setenv("TZ", ARule, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (FOld) {
      ::setenv("TZ", FOld->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> FOld;
};

}  // namespace lanvex::testing
