/*
 * Converts dates to and from the fixed 29-character "Www, DD Mmm YYYY HH:MM:SS GMT" text, and
 * derives a file's extension and media type from its name. Both date directions work through a
 * count of days since 1970-01-01. Formatting splits whole seconds into days and a time of day and
 * turns the days into a civil date with civilFromDays. Parsing checks every fixed position,
 * validates the date, then counts days with daysFromCivil. The two name tables serve both
 * directions, so they must stay Sunday-first and January-first.
 */
#include "HTTPServer/RFC1123.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "HTTPServer/HTTPFile.hpp"

namespace HTTPServer {

namespace {
constexpr const char* dayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* monthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (no time zone, no table, any year).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so February and its leap day end the year; 2000-02-29 is
    // handled as the twelfth month of 1999.
    y -= m <= 2;
    // Eras are 400 years (146097 days); subtracting 399 makes the division round toward minus
    // infinity for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year: March 1 gives (0+2)/5+0 = 0, and January 1 gives (153*10+2)/5 =
    // 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Traced for 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and
    // 4*146097+135080-719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: z=0 yields 1970-01-01 and z=-1 yields 1969-12-31.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Turns the March-based year back into the calendar year for January and February.
    y += m <= 2;
}
} // namespace

std::string rfc1123Text(Foundation::Date date) {
    // floor sends fractional negative times to the earlier second, so -0.5 becomes -1.
    const auto seconds = static_cast<std::int64_t>(std::floor(date.timeIntervalSince1970()));
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // C++ % keeps the dividend's sign: seconds=-1 gives days 0 and rest -1, corrected to day -1
    // and 86399, which is 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    // days % 7 lies in -6..6; adding 11 keeps it non-negative and maps day 0 to index 4
    // (Thursday), while day -1 gives 10 % 7 = 3 (Wednesday).
    const auto weekday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    char buf[64];
    // Only years 0 to 9999 fill exactly the 29 characters that dateFromRFC1123Text accepts.
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", dayNames[weekday], d, monthNames[m - 1],
                  static_cast<long long>(y), static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    return buf;
}

// Names must match case exactly and the zone must be "GMT". The weekday must be a known name but
// is never checked against the date.
std::optional<Foundation::Date> dateFromRFC1123Text(std::string_view text) {
    // "Www, DD Mmm YYYY HH:MM:SS GMT"
    if (text.size() != 29) return std::nullopt;
    // Reads n characters at a fixed offset as a decimal number; any non-digit makes it fail.
    const auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            v = v * 10 + (text[i] - '0');
        }
        return v;
    };
    bool dayOK = false;
    for (const char* n : dayNames) dayOK = dayOK || text.substr(0, 3) == n;
    int month = 0;
    for (int i = 0; i < 12; ++i) {
        if (text.substr(8, 3) == monthNames[i]) month = i + 1;
    }
    if (!dayOK || month == 0 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
        text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
        return std::nullopt;
    }
    const auto day = digits(5, 2), year = digits(12, 4), hour = digits(17, 2), minute = digits(20, 2),
               second = digits(23, 2);
    if (!day || !year || !hour || !minute || !second) return std::nullopt;
    // February is listed as 29 days; the leap-year test below refuses the 29th in other years.
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // Second 60 is let through, so 23:59:60 turns into the first second of the next day.
    if (*day < 1 || *day > monthDays[month - 1] || (month == 2 && *day == 29 && !leap) || *hour > 23 || *minute > 59 ||
        *second > 60) {
        return std::nullopt;
    }
    const auto days = daysFromCivil(*year, static_cast<unsigned>(month), static_cast<unsigned>(*day));
    const auto seconds = days * 86400 + *hour * 3600 + *minute * 60 + *second;
    return Foundation::Date::fromTimeIntervalSince1970(static_cast<double>(seconds));
}

// Returns the last non-empty dot-separated piece, only when there are at least two such pieces:
// "a.tar.gz" gives "gz", while "README", ".bashrc" and "a." give none.
std::optional<std::string> HTTPFile::filenameExtension() const {
    std::string_view name = filename;
    std::optional<std::string_view> last;
    std::size_t pieces = 0, start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '.') continue;
        if (i > start) {
            ++pieces;
            last = name.substr(start, i - start);
        }
        start = i + 1;
    }
    if (pieces < 2) return std::nullopt;
    return std::string(*last);
}

std::optional<HTTPMediaType> HTTPFile::mediaType() const {
    const auto ext = filenameExtension();
    if (!ext) return std::nullopt;
    // Lowercased first, so "PNG" and "png" look up the same media type.
    return HTTPMediaType::mediaType(lowercased(*ext));
}

} // namespace HTTPServer
