#pragma once
// A calendar date whose month and day may be missing; on the wire one string "Y[-M[-D]]".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "Foundation/JSON.hpp"

namespace SonavelConnectModels {

class ReleaseDate {
public:
    // The three texts of a text that is not a release date.
    static constexpr std::string_view emptyValueMessage = "Empty value found for ReleaseDate type";
    static constexpr std::string_view invalidValuesMessage = "Value found for ReleaseDate contains invalid values";
    static constexpr std::string_view invalidDateMessage = "Value found for ReleaseDate is invalid date";

    // Never fails: a year below 1 becomes 1; a month or day of 0 or below counts as absent; a day
    // without a month is dropped (it could not be told from a month on the wire); parts that do
    // not name a real date leave the year alone.
    explicit ReleaseDate(std::int64_t year, std::optional<std::int64_t> month = std::nullopt,
                         std::optional<std::int64_t> day = std::nullopt);

    // Reads the text form; fails with one of the three texts above.
    static std::expected<ReleaseDate, std::string> fromString(std::string_view text);
    // "2020", "2020-3", "2020-3-7": plain decimal, no zero padding.
    std::string text() const;

    std::optional<std::int64_t> day() const { return day_; }
    std::optional<std::int64_t> month() const { return month_; }
    std::int64_t year() const { return year_; }

private:
    ReleaseDate() = default;
    std::optional<std::int64_t> day_;
    std::optional<std::int64_t> month_;
    std::int64_t year_ = 1;
};

} // namespace SonavelConnectModels

template <>
struct Foundation::JSONCoding<SonavelConnectModels::ReleaseDate> {
    static void encode(JSONEncodingNode& n, const SonavelConnectModels::ReleaseDate& v);
    static SonavelConnectModels::ReleaseDate decode(const JSONDecodingNode& n);
};
