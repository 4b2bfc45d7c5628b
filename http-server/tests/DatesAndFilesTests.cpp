/*
 * Checks RFC 1123 date formatting and parsing, and the file-extension to media-type mapping. Date
 * text is tested at the epoch, around sub-second negatives, under a changed C locale, and against
 * Python's email.utils over random instants in both directions. HTTPFile is tested on how it
 * derives extensions and types from names, and the extension table is compared with
 * /etc/mime.types when that file exists.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "HTTPServer/HTTPFile.hpp"
#include "HTTPServer/RFC1123.hpp"
#include "TestSupport/Loopback.hpp"
#include "TestSupport/Process.hpp"

using namespace HTTPServer;
namespace fs = std::filesystem;

TEST(RFC1123, EpochAndRoundTrip) {
    const auto epoch = Foundation::Date::fromTimeIntervalSince1970(0);
    EXPECT_EQ(rfc1123Text(epoch), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(dateFromRFC1123Text("Thu, 01 Jan 1970 00:00:00 GMT"), epoch);
    // Half a second before the epoch formats as the previous whole second, so fractions round
    // toward the past.
    EXPECT_EQ(rfc1123Text(Foundation::Date::fromTimeIntervalSince1970(-0.5)), "Wed, 31 Dec 1969 23:59:59 GMT");
    // Each text breaks one rule: the wrong zone name, another date style, an impossible day, a
    // non-leap 29 February, an unknown month, or ISO 8601.
    for (const char* bad :
         {"", "Thu, 01 Jan 1970 00:00:00 UTC", "Thursday, 01-Jan-70 00:00:00 GMT", "Thu, 32 Jan 1970 00:00:00 GMT",
          "Thu, 29 Feb 2001 00:00:00 GMT", "Thu, 01 Foo 1970 00:00:00 GMT", "1970-01-01T00:00:00Z"}) {
        EXPECT_FALSE(dateFromRFC1123Text(bad)) << bad;
    }
}

TEST(RFC1123, SameTextInAnotherLocale) {
    // The returned pointer can be overwritten by later setlocale calls, so the name is copied
    // before the locale is changed.
    const char* previous = std::setlocale(LC_ALL, nullptr);
    const std::string saved = previous ? previous : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8"); // may not exist; the text must not depend on it either way
    // 40 days after 1 January 1970 is 10 February, since January uses days 0 to 30.
    EXPECT_EQ(rfc1123Text(Foundation::Date::fromTimeIntervalSince1970(86400 * 40)), "Tue, 10 Feb 1970 00:00:00 GMT");
    std::setlocale(LC_ALL, saved.c_str());
}

// Compared with Python's email.utils over many instants, 1901 to 2100.
TEST(RFC1123, MatchesPythonEmailUtils) {
    std::mt19937_64 rng(42);
    // Hand-picked edge instants; the loop below adds 2000 random ones.
    std::vector<std::int64_t> instants = {0, -1, 951782400, 951868799, 4102444799, -2147483648LL, 2147483647};
    // The remainder lies in [0, 6300000000), so instants fall between -2100000000 and 4199999999
    // seconds.
    for (int i = 0; i < 2000; ++i) instants.push_back(static_cast<std::int64_t>(rng() % 6300000000ULL) - 2100000000LL);
    std::ostringstream list;
    for (auto t : instants) list << t << "\n";
    // The process id in the name keeps concurrent test runs from sharing the file.
    const auto input = fs::temp_directory_path() / ("instants-" + std::to_string(::getpid()));
    std::ofstream(input) << list.str();
    // Python prints one formatted date per input line, in the same order as the instants, which
    // the loop below relies on.
    const auto r = TestSupport::run(
        "/usr/bin/python3 -c 'import sys,email.utils\nfor l in open(sys.argv[1]):\n print(email.utils.formatdate(int(l),usegmt=True))' " +
        input.string());
    fs::remove(input);
    ASSERT_EQ(r.status, 0);
    std::istringstream lines(r.output);
    for (auto t : instants) {
        std::string expected;
        std::getline(lines, expected);
        const auto date = Foundation::Date::fromTimeIntervalSince1970(static_cast<double>(t));
        ASSERT_EQ(rfc1123Text(date), expected) << t;
        // Parsing Python's text must also give back the exact instant, which checks the round
        // trip.
        ASSERT_EQ(dateFromRFC1123Text(expected), date) << expected;
    }
}

TEST(HTTPFile, ExtensionsAndTypes) {
    struct Case {
        std::string name;
        std::optional<std::string> extension, type;
    };
    // Expected behaviour: the extension follows the last dot and keeps its case, a trailing dot is
    // ignored, and a name that is only a leading dot or ends at its single dot has none.
    const std::vector<Case> cases = {
        {"song.MP3", "MP3", "audio/mpeg"},      {"archive.tar.gz", "gz", std::nullopt},
        {"photo.jpg.", "jpg", "image/jpeg"},    {"a..b", "b", "chemical/x-molconn-Z"},
        {"README", std::nullopt, std::nullopt}, {".profile", std::nullopt, std::nullopt},
        {"name.", std::nullopt, std::nullopt},  {"data.unknownext", "unknownext", std::nullopt},
        {"x.pcf.Z", "Z", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HTTPFile f(std::string_view("x"), c.name);
        EXPECT_EQ(f.filenameExtension(), c.extension);
        const auto t = f.mediaType();
        EXPECT_EQ(t ? std::optional(t->description()) : std::nullopt, c.type);
    }
    // The data keeps the raw bytes: c, a, f, the two bytes of é and "!" make 6.
    EXPECT_EQ(HTTPFile(std::string_view("caf\xC3\xA9!"), "a").data.size(), 6u);
}

// The table against Debian's /etc/mime.types: every extension both know maps to the same type,
// except a listed set where the two lists disagree.
TEST(FileExtensionTable, AgreesWithDebianMimeTypes) {
    std::ifstream in("/etc/mime.types");
    if (!in) GTEST_SKIP() << "/etc/mime.types is not installed";
    std::map<std::string, std::string> debian;
    std::string line;
    while (std::getline(in, line)) {
        // Each remaining line is a type followed by zero or more extensions.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string type, ext;
        words >> type;
        while (words >> ext) debian.emplace(ext, type);
    }
    // Extensions whose type differs between the two lists (older or newer registrations).
    const std::set<std::string> differs = {
        "es",   "js",  "nb",   "nbp",   "dot",  "oda", "rar",  "stl", "odb", "sdf",  "cab", "cbr", "cbz", "pgn",  "deb",
        "udeb", "dms", "pcf",  "pcf.Z", "woff", "jam", "chrt", "skp", "skd", "skt",  "skm", "kpr", "kpt", "ksp",  "kwd",
        "kwt",  "frm", "fm",   "mif",   "m3u8", "crl", "shp",  "shx", "sce", "swf",  "sql", "t",   "tr",  "roff", "xcf",
        "amr",  "awb", "mid",  "m4a",   "cer",  "chm", "cif",  "cml", "mmd", "mol2", "mpc", "ent", "aso", "pdb",  "pcx",
        "bmp",  "psd", "x3dv", "x3db",  "mml",  "asc", "wsc",  "vcf", "dl",  "ts",   "asf", "vrm"};
    std::size_t compared = 0;
    for (const auto& [ext, type] : HTTPMediaType::fileExtensionTable()) {
        const auto it = debian.find(ext);
        // Extensions unknown to the system list, or listed as disagreeing, are not compared.
        if (it == debian.end() || differs.count(ext)) continue;
        ++compared;
        EXPECT_EQ(type.description(), it->second) << ext;
    }
    // The lower bound catches a table or a parse that silently compared almost nothing.
    EXPECT_GT(compared, 400u);
}
