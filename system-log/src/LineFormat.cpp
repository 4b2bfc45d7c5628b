// The JSON-lines form of an entry, written by hand so that every message, valid UTF-8 or not,
// gives one valid line without going through a JSON library on each call.

#include "SystemLog/SystemLog.hpp"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

namespace SystemLog {

// notice is written as "default"; a value outside the enum also falls back to "default".
std::string_view name(Level level) noexcept {
    switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::notice: return "default";
    case Level::error: return "error";
    case Level::fault: return "fault";
    }
    return "default";
}

// The exact, case-sensitive inverse of name, which also accepts "notice" for Level::notice.
std::optional<Level> levelNamed(std::string_view text) noexcept {
    for (auto level : {Level::debug, Level::info, Level::notice, Level::error, Level::fault}) {
        if (text == name(level)) return level;
    }
    if (text == "notice") return Level::notice;
    return std::nullopt;
}

namespace {

// Appends U+FFFD encoded in UTF-8.
void appendReplacement(std::string& out) { out += "\xEF\xBF\xBD"; }

void appendAscii(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
        out += buffer;
    } else {
        out += static_cast<char>(c);
    }
}

// A JSON string of the text. Each maximal ill-formed part of the UTF-8 becomes one U+FFFD, as
// Unicode recommends, so a truncated sequence does not swallow the character after it.
void appendString(std::string& out, std::string_view text) {
    out += '"';
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            appendAscii(out, c);
            ++i;
            continue;
        }
        // The lead byte sets the sequence length and the allowed range of the second byte. Bytes
        // 0x80–0xC1 and 0xF5–0xFF never start a sequence and each become one U+FFFD.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0) low = 0xA0;  // no overlong forms
            if (c == 0xED) high = 0x9F; // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0) low = 0x90;  // no overlong forms
            if (c == 0xF4) high = 0x8F; // nothing above U+10FFFF
        } else {
            appendReplacement(out);
            ++i;
            continue;
        }
        // Only the second byte uses the narrowed range. On a bad byte j stays on it, so it is read
        // again as a new start: E2 82 41 gives one U+FFFD and then 'A'.
        std::size_t j = i + 1;
        bool whole = true;
        for (std::size_t k = 1; k < length; ++k, ++j) {
            const unsigned char lo = k == 1 ? low : 0x80;
            const unsigned char hi = k == 1 ? high : 0xBF;
            if (j >= n || s[j] < lo || s[j] > hi) {
                whole = false;
                break;
            }
        }
        if (whole) {
            out.append(text.data() + i, length);
        } else {
            appendReplacement(out);
        }
        i = j;
    }
    out += '"';
}

std::string formatTime(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Flooring both values keeps milli in 0..999 for times before 1970: one millisecond before the
    // epoch gives seconds -1 and milli 999.
    const auto ms = floor<milliseconds>(time);
    const auto secs = floor<seconds>(ms);
    const auto milli = static_cast<int>((ms - secs).count());
    const std::time_t t = system_clock::to_time_t(system_clock::time_point(secs));
    std::tm parts{};
    // gmtime_r breaks the time down in UTC, matching the trailing Z.
    gmtime_r(&t, &parts);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, milli);
    return buffer;
}

// Accepts only the exact 24-character form that formatTime writes, with every digit checked and
// the fields range-checked before timegm reads them as UTC.
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text) {
    // 2024-05-01T12:34:56.789Z
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
        return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        int value = 0;
        for (std::size_t k = at; k < at + digits; ++k) {
            if (text[k] < '0' || text[k] > '9') return std::nullopt;
            value = value * 10 + (text[k] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
               minute = number(14, 2), second = number(17, 2), milli = number(20, 3);
    if (!year || !month || !day || !hour || !minute || !second || !milli) return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::tm parts{};
    parts.tm_year = *year - 1900;
    parts.tm_mon = *month - 1;
    parts.tm_mday = *day;
    parts.tm_hour = *hour;
    parts.tm_min = *minute;
    parts.tm_sec = *second;
    const std::time_t t = timegm(&parts);
    return std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(*milli);
}

} // namespace

// The 96 reserved bytes cover the fixed keys and the time. pid and level are written without
// escaping because they are digits and fixed names.
std::string formatLine(const Entry& entry) {
    std::string out;
    out.reserve(96 + entry.subsystem.size() + entry.category.size() + entry.message.size());
    out += "{\"time\":\"";
    out += formatTime(entry.time);
    out += "\",\"pid\":";
    out += std::to_string(entry.pid);
    out += ",\"subsystem\":";
    appendString(out, entry.subsystem);
    out += ",\"category\":";
    appendString(out, entry.category);
    out += ",\"level\":\"";
    out += name(entry.level);
    out += "\",\"message\":";
    appendString(out, entry.message);
    out += '}';
    return out;
}

// Parsing with exceptions off gives a non-object on bad JSON, which is rejected. All six keys must
// be present with the right types, and extra keys are ignored.
std::optional<Entry> parseLine(std::string_view line) {
    const auto json = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> const std::string* {
        const auto it = json.find(key);
        return it != json.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const auto* time = text("time");
    const auto* subsystem = text("subsystem");
    const auto* category = text("category");
    const auto* level = text("level");
    const auto* message = text("message");
    const auto pid = json.find("pid");
    if (!time || !subsystem || !category || !level || !message || pid == json.end() || !pid->is_number_integer()) {
        return std::nullopt;
    }
    const auto when = parseTime(*time);
    const auto parsedLevel = levelNamed(*level);
    // The time must be in the exact written form and the level a known name, or the line is not an
    // entry.
    if (!when || !parsedLevel) return std::nullopt;
    return Entry{*when, pid->get<std::int64_t>(), *subsystem, *category, *parsedLevel, *message};
}

} // namespace SystemLog
