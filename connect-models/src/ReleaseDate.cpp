#include "SonavelConnectModels/ReleaseDate.hpp"

#include <charconv>
#include <vector>

namespace SonavelConnectModels {
namespace {

// The largest year the validity check forms a date for; beyond it no month or day is valid and
// a decoded text fails.
constexpr std::int64_t maxFormableYear = 999'999;

bool isLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t daysInMonth(std::int64_t year, std::int64_t month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && isLeapYear(year)) return 29;
    return days[month - 1];
}

// Whether the present parts name a real day in the proleptic Gregorian calendar.
bool isValid(std::int64_t year, std::optional<std::int64_t> month, std::optional<std::int64_t> day) {
    if (year < 1 || year > maxFormableYear) return false;
    if (month && (*month < 1 || *month > 12)) return false;
    if (day && (*day < 1 || *day > daysInMonth(year, month.value_or(1)))) return false;
    return true;
}

struct Parts {
    std::int64_t year;
    std::optional<std::int64_t> month;
    std::optional<std::int64_t> day;
};

// A year below 2 is 1; a month or day of 0 or below is absent. A day without a month is dropped:
// written out it would read back as a month.
Parts normalised(std::int64_t year, std::optional<std::int64_t> month, std::optional<std::int64_t> day) {
    Parts p{year >= 2 ? year : 1, month, day};
    if (p.month && *p.month <= 0) p.month.reset();
    if (p.day && *p.day <= 0) p.day.reset();
    if (!p.month) p.day.reset();
    return p;
}

// An optional "+", then one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> parsePiece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return v;
}

} // namespace

ReleaseDate::ReleaseDate(std::int64_t year, std::optional<std::int64_t> month, std::optional<std::int64_t> day) {
    const auto p = normalised(year, month, day);
    year_ = p.year;
    if (isValid(p.year, p.month, p.day)) {
        month_ = p.month;
        day_ = p.day;
    }
}

std::expected<ReleaseDate, std::string> ReleaseDate::fromString(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
        const auto dash = text.find('-', start);
        pieces.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (pieces.empty()) return std::unexpected(std::string(emptyValueMessage));
    std::vector<std::int64_t> numbers;
    for (auto piece : pieces) {
        if (auto v = parsePiece(piece)) numbers.push_back(*v);
    }
    if (numbers.size() < pieces.size() || numbers.size() > 3) return std::unexpected(std::string(invalidValuesMessage));
    const auto p = normalised(numbers[0], numbers.size() > 1 ? std::optional(numbers[1]) : std::nullopt,
                              numbers.size() > 2 ? std::optional(numbers[2]) : std::nullopt);
    if (!isValid(p.year, p.month, p.day)) return std::unexpected(std::string(invalidDateMessage));
    ReleaseDate out;
    out.year_ = p.year;
    out.month_ = p.month;
    out.day_ = p.day;
    return out;
}

std::string ReleaseDate::text() const {
    std::string out = std::to_string(year_);
    if (month_) {
        out += '-' + std::to_string(*month_);
        if (day_) out += '-' + std::to_string(*day_);
    }
    return out;
}

} // namespace SonavelConnectModels

using SonavelConnectModels::ReleaseDate;

void Foundation::JSONCoding<ReleaseDate>::encode(JSONEncodingNode& n, const ReleaseDate& v) {
    n.encodeString(v.text());
}

ReleaseDate Foundation::JSONCoding<ReleaseDate>::decode(const JSONDecodingNode& n) {
    auto date = ReleaseDate::fromString(n.decodeString());
    if (!date) n.failDataCorrupted(date.error());
    return *date;
}
