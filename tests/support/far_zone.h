#pragma once

#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

namespace fwu::test {

// A time zone far from UTC and off it by a fraction of an hour, with no
// summer time, in POSIX form (no zone database needed): a stamp taken in UTC,
// or whole hours off, cannot pass for its local time.
inline constexpr const char* far_zone = "NPT-5:45";
inline constexpr std::chrono::seconds far_zone_offset{5 * 3600 + 45 * 60};

// "YYYY/MM/DD HH:MM:SS", the fatal line's stamp of `when` in far_zone,
// worked out from the fixed offset rather than through the C library's zones.
inline std::string far_zone_stamp(std::time_t when) {
    const std::time_t shifted = when + static_cast<std::time_t>(far_zone_offset.count());
    std::tm t{};
    gmtime_r(&shifted, &t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &t);
    return stamp;
}

// Whether `stamp` is a far-zone stamp of a moment from `from` to `to`. The
// stamps' fixed width makes their text order the order of time.
inline bool far_zone_stamp_within(const std::string& stamp, std::time_t from, std::time_t to) {
    return stamp.size() == 19 && far_zone_stamp(from) <= stamp && stamp <= far_zone_stamp(to);
}

// Puts this process in far_zone (TZ and tzset()) for the object's life; a
// child forked meanwhile inherits it. Then restores the zone it had. Not for
// use while other threads may read the environment.
class InFarZone {
  public:
    InFarZone() {
        if (const char* tz = getenv("TZ")) {
            previous_ = tz;
        }
        setenv("TZ", far_zone, 1);
        tzset();
    }
    ~InFarZone() {
        if (previous_) {
            setenv("TZ", previous_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    InFarZone(const InFarZone&) = delete;
    InFarZone& operator=(const InFarZone&) = delete;

  private:
    std::optional<std::string> previous_;
};

}  // namespace fwu::test
