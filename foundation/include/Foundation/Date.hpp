#pragma once
// A point in time as seconds (double) since the reference date 2001-01-01T00:00:00Z.

#include <compare>

namespace Foundation {

class Date {
public:
    // Seconds between 1970-01-01T00:00:00Z and 2001-01-01T00:00:00Z.
    static constexpr double timeIntervalBetween1970AndReferenceDate = 978307200.0;

    Date() = default;
    static Date now();
    static Date fromTimeIntervalSinceReferenceDate(double s) { return Date(s); }
    static Date fromTimeIntervalSince1970(double s) { return Date(s - timeIntervalBetween1970AndReferenceDate); }

    double timeIntervalSinceReferenceDate() const { return seconds_; }
    double timeIntervalSince1970() const { return seconds_ + timeIntervalBetween1970AndReferenceDate; }
    Date addingTimeInterval(double s) const { return Date(seconds_ + s); }
    double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }

    auto operator<=>(const Date&) const = default;

private:
    explicit Date(double s) : seconds_(s) {}
    double seconds_ = 0;
};

} // namespace Foundation
