// fileNameDisplayText against GLib itself: g_utf8_make_valid on every text of one and two bytes
// and on every text of three and four bytes drawn from the bytes where UTF-8's rules change, and
// g_filename_display_name on the same texts where they hold no NUL (a C string ends there).
// GLib is only the reference here; the product never links it.

#include <glib.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "Foundation/Text.hpp"

namespace {

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GString = std::unique_ptr<gchar, GFreeDeleter>;

std::string makeValid(std::string_view bytes) {
    const GString out(g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size())));
    return out.get();
}

std::string displayName(const std::string& bytes) {
    const GString out(g_filename_display_name(bytes.c_str()));
    return out.get();
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

// Where UTF-8's rules change: ASCII and its ends, the continuation ranges that the lead bytes
// E0, ED, F0 and F4 narrow, the overlong leads C0 and C1, and the bytes that start nothing.
constexpr std::array<unsigned char, 28> edges{0x00, 0x2E, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                              0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF,
                                              0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF8, 0xFE, 0xFF};

class FileNameDisplayTextOracle : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Names are UTF-8, as GLib takes them when nothing says otherwise; set before its first
        // call, which reads the setting once.
        ::unsetenv("G_FILENAME_ENCODING");
        ::unsetenv("G_BROKEN_FILENAMES");
    }

    // Counts the texts compared, and stops at the first few differences.
    void compare(const std::string& bytes) {
        if (failures_ >= 10) return;
        ++compared_;
        const auto ours = Foundation::fileNameDisplayText(bytes);
        const auto glib = makeValid(bytes);
        if (ours != glib) {
            ++failures_;
            ADD_FAILURE() << "g_utf8_make_valid: " << hex(bytes) << "-> " << hex(glib) << "; ours: " << hex(ours);
        }
        if (bytes.find('\0') != std::string::npos) return;
        const auto display = displayName(bytes);
        if (ours != display) {
            ++failures_;
            ADD_FAILURE() << "g_filename_display_name: " << hex(bytes) << "-> " << hex(display)
                          << "; ours: " << hex(ours);
        }
    }

    std::size_t compared_ = 0;
    int failures_ = 0;
};

TEST_F(FileNameDisplayTextOracle, EveryOneAndTwoByteText) {
    for (int a = 0; a < 256; ++a) {
        compare(std::string(1, static_cast<char>(a)));
        for (int b = 0; b < 256; ++b) compare({static_cast<char>(a), static_cast<char>(b)});
    }
    EXPECT_EQ(compared_, 256u + 256u * 256u);
}

TEST_F(FileNameDisplayTextOracle, EveryThreeAndFourByteTextOfTheEdgeBytes) {
    for (const auto a : edges) {
        for (const auto b : edges) {
            for (const auto c : edges) {
                compare({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)});
                for (const auto d : edges)
                    compare({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)});
            }
        }
    }
    EXPECT_EQ(compared_, edges.size() * edges.size() * edges.size() * (1 + edges.size()));
}

// Whole names as they come from old media, longer than the texts above.
TEST_F(FileNameDisplayTextOracle, NamesFromOldMedia) {
    for (const std::string name : {"caf\xE9.mp3", "\x93Hit\x94 \x80 5.mp3", "Caf\xC3\xA9 D\xC3\xA9j\xC3\xA0 Vu.flac",
                                   "song\xE2\x82", "song\xF0\x9F\x8E", "\xE2\x82x.mp3",
                                   "M\xFCller - Gr\xFC\xDF"
                                   "e.ogg",
                                   "/home/u/M\xFAsica/01 \xC1gua.mp3"})
        compare(name);
    EXPECT_EQ(failures_, 0);
}

} // namespace
