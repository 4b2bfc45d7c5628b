/*
 * Checks formatLine and parseLine on their own: the exact text and key order of a line, UTC times
 * truncated to milliseconds, including times before the epoch, level names both ways, JSON
 * escaping with ill-formed UTF-8 replaced, a full round trip, and refusal of malformed lines.
 */
#include "SystemLog/SystemLog.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono;
using SystemLog::Entry;
using SystemLog::Level;

// 2024-05-01T12:34:56.789Z: digits where the form has them, the separators exactly.
bool isUTCTimeWithMilliseconds(const std::string& text) {
    // d marks a digit; every other character must match exactly.
    const std::string form = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != form.size()) return false;
    for (std::size_t i = 0; i < form.size(); ++i) {
        if (form[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != form[i]) return false;
    }
    return true;
}

// Fixed time, pid and names, so whole lines can be compared as text.
Entry entryWith(std::string message, Level level = Level::notice) {
    return Entry{system_clock::time_point(milliseconds(1'709'251'199'999)),
                 4242,
                 "co.quillstream.Test",
                 "Format",
                 level,
                 std::move(message)};
}

TEST(LineFormat, WritesTheKeysInOrderWithUTCTimeAndPid) {
    const auto line = SystemLog::formatLine(entryWith("hello"));
    EXPECT_EQ(line, R"({"time":"2024-02-29T23:59:59.999Z","pid":4242,"subsystem":"co.quillstream.Test",)"
                    R"("category":"Format","level":"default","message":"hello"})");
    const auto json = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "pid", "subsystem", "category", "level", "message"}));
}

// The microsecond case shows truncation: .123999 s prints as .123. The negative case must land in
// the previous second rather than print a negative millisecond.
TEST(LineFormat, TimeIsUTCWithMillisecondsForAnyInstant) {
    const struct {
        system_clock::time_point time;
        const char* text;
    } cases[] = {
        {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
        {system_clock::time_point(milliseconds(1)), "1970-01-01T00:00:00.001Z"},
        {system_clock::time_point(microseconds(978'307'200'123'999)),
         "2001-01-01T00:00:00.123Z"}, // truncated, not rounded
        {system_clock::time_point(milliseconds(-1)), "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        Entry e = entryWith("x");
        e.time = c.time;
        const auto json = nlohmann::json::parse(SystemLog::formatLine(e));
        EXPECT_EQ(json["time"], c.text);
        EXPECT_TRUE(isUTCTimeWithMilliseconds(json["time"].get<std::string>()));
    }
    Entry now = entryWith("now");
    now.time = system_clock::now();
    EXPECT_TRUE(
        isUTCTimeWithMilliseconds(nlohmann::json::parse(SystemLog::formatLine(now))["time"].get<std::string>()));
}

// notice is written as default, and levelNamed accepts both names.
TEST(LineFormat, LevelNames) {
    const std::pair<Level, const char*> cases[] = {{Level::debug, "debug"},
                                                   {Level::info, "info"},
                                                   {Level::notice, "default"},
                                                   {Level::error, "error"},
                                                   {Level::fault, "fault"}};
    for (const auto& [level, text] : cases) {
        EXPECT_EQ(SystemLog::name(level), text);
        EXPECT_EQ(SystemLog::levelNamed(text), level);
        EXPECT_EQ(nlohmann::json::parse(SystemLog::formatLine(entryWith("m", level)))["level"], text);
    }
    EXPECT_EQ(SystemLog::levelNamed("notice"), Level::notice);
    EXPECT_EQ(SystemLog::levelNamed("warning"), std::nullopt);
    EXPECT_EQ(SystemLog::levelNamed(""), std::nullopt);
}

// Every message gives one line of valid JSON and UTF-8; ill-formed parts become U+FFFD.
TEST(LineFormat, MessagesAreEscapedAndInvalidUTF8IsReplaced) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "plain text"},
        {"quote \" backslash \\ slash /", "quote \" backslash \\ slash /"},
        {"line\nbreak\r\ttab\b\f", "line\nbreak\r\ttab\b\f"},
        {std::string("nul\0byte\x01\x1f\x7f", 12), std::string("nul\0byte\x01\x1f\x7f", 12)},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC3", fffd}, // truncated at the end
        {"a\xE2\x82"
         "b",
         "a" + fffd + "b"},                              // truncated sequence keeps the next character
        {"\xC0\xAF", fffd + fffd},                       // overlong
        {"\xE0\x80\xAF", fffd + fffd + fffd},            // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\xFF\xFE", fffd + fffd},
        {"\x80"
         "x",
         fffd + "x"},           // a lone continuation byte
        {"\xF0\x9F\x98", fffd}, // truncated four-byte form
    };
    // Each case must stay on one line, parse strictly, and read back the same through parseLine.
    for (const auto& c : cases) {
        const auto line = SystemLog::formatLine(entryWith(c.in));
        EXPECT_EQ(line.find('\n'), std::string::npos);
        nlohmann::json json;
        ASSERT_NO_THROW(json = nlohmann::json::parse(line)) << line; // the parser refuses invalid UTF-8
        EXPECT_EQ(json["message"].get<std::string>(), c.out) << line;
        const auto back = SystemLog::parseLine(line);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->message, c.out);
    }
    // Subsystem and category get the same escaping and replacement as the message.
    Entry e = entryWith("m");
    e.subsystem = "co.quillstream.\xFF";
    e.category = "cat\"egory";
    const auto json = nlohmann::json::parse(SystemLog::formatLine(e));
    EXPECT_EQ(json["subsystem"], "co.quillstream." + fffd);
    EXPECT_EQ(json["category"], "cat\"egory");
}

// The whole entry survives a round trip, including level, time and pid.
TEST(LineFormat, ParseLineReadsBackWhatFormatLineWrote) {
    const Entry e = entryWith("round trip \xE2\x9C\x93", Level::error);
    EXPECT_EQ(SystemLog::parseLine(SystemLog::formatLine(e)), e);
}

// A missing key, a wrong type, a fractional pid, a bad time form, an impossible month, missing
// milliseconds, an unknown level and an unclosed object must each give nullopt.
TEST(LineFormat, ParseLineRefusesLinesThatAreNotEntries) {
    const char* lines[] = {
        "",
        "not json",
        "[1,2]",
        R"({"time":"2024-02-29T23:59:59.999Z","pid":1,"subsystem":"s","category":"c","level":"info"})",
        R"({"time":"2024-02-29T23:59:59.999Z","pid":"1","subsystem":"s","category":"c","level":"info","message":"m"})",
        R"({"time":"2024-02-29T23:59:59.999Z","pid":1.5,"subsystem":"s","category":"c","level":"info","message":"m"})",
        R"({"time":"2024-02-29 23:59:59.999Z","pid":1,"subsystem":"s","category":"c","level":"info","message":"m"})",
        R"({"time":"2024-13-29T23:59:59.999Z","pid":1,"subsystem":"s","category":"c","level":"info","message":"m"})",
        R"({"time":"2024-02-29T23:59:59Z","pid":1,"subsystem":"s","category":"c","level":"info","message":"m"})",
        R"({"time":"2024-02-29T23:59:59.999Z","pid":1,"subsystem":"s","category":"c","level":"loud","message":"m"})",
        R"({"time":"2024-02-29T23:59:59.999Z","pid":1,"subsystem":7,"category":"c","level":"info","message":"m"})",
        R"({"time":"2024-02-29T23:59:59.999Z","pid":1,"subsystem":"s","category":"c","level":"info","message":"m")",
    };
    for (const char* line : lines) EXPECT_EQ(SystemLog::parseLine(line), std::nullopt) << line;
}

} // namespace
