// Four-character codes, the build number and the launch line.

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/base/Bundle.hpp"
#include "Sonavel_Transfer/base/FourCharCode.hpp"
#include "SystemLog/SystemLog.hpp"

namespace {

using namespace Sonavel_Transfer;

TEST(FourCharCode, FourOneByteCharactersGiveTheirBytesBigEndian) {
    struct Case {
        std::string text;
        FourCharCode code;
    };
    const Case cases[] = {
        {"SnvT", 0x536E7654},
        {"SnvB", 0x536E7642},
        {"????", 1061109567},
        {"abcd", 0x61626364},
        {"    ", 0x20202020},
        {std::string("\0\0\0\0", 4), 0},          // no check of the characters themselves
        {std::string("a\tb\x7F", 4), 0x6109627F}, // controls pass
        {"\rab\n", 0x0D61620A},                   // CR and LF apart are one character each
    };
    SystemLog::MemoryRecorder recorder;
    for (const auto& c : cases) {
        EXPECT_EQ(fourCharCode(c.text), c.code) << c.text;
        EXPECT_EQ(fourCharCodeIfValid(c.text), c.code) << c.text;
    }
    EXPECT_TRUE(recorder.messages(AppLog::subsystem).empty());
    // `fourCharCodeIfValid` can be evaluated at compile time.
    static_assert(fourCharCodeIfValid("SnvT") == 0x536E7654u);
    // Codes that differ only in the last letter differ only in the low byte.
    EXPECT_EQ(fourCharCode("SnvT") ^ fourCharCode("SnvB"), 0x54u ^ 0x42u);
}

// Anything other than four one-byte characters gives `unknownFourCharCode` with exactly one log
// line. "Sn\xC3\xA9" has four bytes but three characters, and CR LF together counts as one
// character. A new recorder for each case counts only that case's line.
TEST(FourCharCode, OtherTextsGiveQuestionMarksAndSayWhy) {
    const std::string cases[] = {
        "Snv",              // three characters
        "SnvTT",            // five
        "",                 // none
        "Sn\xC3\xA9",       // three characters, one of two bytes: four bytes in all
        "Snv\xC3\xA9",      // four characters, five bytes
        "ab\r\n",           // CR LF is one character of two bytes
        "\xF0\x9F\x8E\xB5", // one character of four bytes
        "ab\xFF\xFE",       // not UTF-8 at all
    };
    for (const auto& text : cases) {
        SystemLog::MemoryRecorder recorder;
        EXPECT_EQ(fourCharCode(text), unknownFourCharCode) << text;
        EXPECT_FALSE(fourCharCodeIfValid(text).has_value()) << text;
        const auto lines = recorder.entries();
        ASSERT_EQ(lines.size(), 1u) << text;
        EXPECT_EQ(lines[0].subsystem, AppLog::subsystem);
        // Escaping the question marks keeps the literal as four question marks, with no trigraph
        // read into it.
        EXPECT_EQ(lines[0].message, "FourCharCode: Can't initialize with '" + text +
                                        "', only printable ASCII allowed. Setting to '?\?\?\?'.");
    }
}

// A single character is taken as a one-character text, so it fails the four-character rule; é is
// logged as its UTF-8 bytes.
TEST(FourCharCode, CharacterFormsAreOneCharacterTexts) {
    SystemLog::MemoryRecorder recorder;
    EXPECT_EQ(fourCharCode('S'), unknownFourCharCode);
    EXPECT_EQ(fourCharCode(U'\u00E9'), unknownFourCharCode);
    EXPECT_EQ(
        recorder.messages(AppLog::subsystem),
        (std::vector<std::string>{
            "FourCharCode: Can't initialize with 'S', only printable ASCII allowed. Setting to '?\?\?\?'.",
            "FourCharCode: Can't initialize with '\xC3\xA9', only printable ASCII allowed. Setting to '?\?\?\?'."}));
}

// A number is at most one sign followed by ASCII digits that fit in 64 bits, and anything else
// gives 0. "007" gives 7, while "9223372036854775808", one past the maximum, gives 0, as do
// spaces, hex and exponents.
TEST(BuildNumber, OnlyASignAndDigitsThatFitMakeANumber) {
    struct Case {
        std::string version;
        std::int64_t number;
    };
    const Case cases[] = {
        {"1234", 1234},
        {"+12", 12},
        {"-12", -12},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 0}, // too large
        {"12a", 0},
        {"1.2", 0},
        {"", 0},
        {"+", 0},
        {"-", 0},
        {"+-1", 0},
        {"--1", 0},
        {"++1", 0},
        {" 12", 0},
        {"12 ", 0},
        {"0x1F", 0},
        {"1e3", 0},
        {"\xD9\xA3", 0}, // an Arabic-Indic digit is not an ASCII digit
    };
    // The version is quoted in the failure message so that empty and space-padded cases stay
    // visible.
    for (const auto& c : cases) EXPECT_EQ(Bundle::buildNumber(c.version), c.number) << "'" << c.version << "'";
}

TEST(BuildNumber, ThisBuildsNumberComesFromItsVersion) {
    // With no argument, the number comes from this bundle's own version string.
    EXPECT_EQ(Bundle::buildNumber(), Bundle::buildNumber(Bundle::version()));
}

// The launch line is one info-level entry in the UI category, with the build number in
// parentheses; the named loggers share the app's subsystem under their own categories.
TEST(AppLog, LaunchLineGoesToTheUICategoryAtInfo) {
    SystemLog::MemoryRecorder recorder;
    AppLog::logFinishingLaunch(1234);
    const auto entries = recorder.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].subsystem, "co.quillstream.SonavelTransfer-macOS");
    EXPECT_EQ(entries[0].category, "UI");
    EXPECT_EQ(entries[0].level, SystemLog::Level::info);
    EXPECT_EQ(entries[0].message, "Sonavel Transfer (1234) finishing launch");
    EXPECT_EQ(AppLog::transferSyncManager().category(), "TransferSyncManager");
    EXPECT_EQ(AppLog::syncUtils().category(), "SyncUtils");
    EXPECT_EQ(AppLog::syncUtils().subsystem(), AppLog::subsystem);
}

} // namespace
