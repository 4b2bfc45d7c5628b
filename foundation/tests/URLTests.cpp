/*
 * URL tests: file URLs percent-escape spaces and '#' in their string but give back the decoded
 * path, parsing splits a bracketed IPv6 host, port, path and query and refuses a raw space or a
 * bad escape, and query values escape '&', '=' and space while ',' and '+' stay.
 */
#include <gtest/gtest.h>

#include "Foundation/URL.hpp"

using Foundation::URL;

TEST(URL, FileURLsEscapeAndDecodeTheirPath) {
    auto u = URL::fileURL("/music/A b/Song #1.mp3");
    EXPECT_EQ(u.absoluteString(), "file:///music/A%20b/Song%20%231.mp3");
    EXPECT_TRUE(u.isFileURL());
    EXPECT_EQ(u.path(), "/music/A b/Song #1.mp3");
    EXPECT_EQ(u.lastPathComponent(), "Song #1.mp3");
    EXPECT_EQ(u.pathExtension(), "mp3");
    EXPECT_EQ(u.deletingLastPathComponent().path(), "/music/A b");
    EXPECT_EQ(u.deletingLastPathComponent().appendingPathComponent("x?.flac").path(), "/music/A b/x?.flac");
}

TEST(URL, ParsesHostPortAndQuery) {
    auto u = URL::fromString("http://[::1]:8080/v0/library?songs=a,b&albums=");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host(), "::1");
    EXPECT_EQ(u->port(), 8080);
    EXPECT_EQ(u->path(), "/v0/library");
    EXPECT_EQ(u->query(), "songs=a,b&albums=");
    EXPECT_FALSE(URL::fromString("http://a b"));
    EXPECT_FALSE(URL::fromString("file:///%zz"));
}

TEST(URLComponents, EscapesQuerySeparatorsInsideValues) {
    Foundation::URLComponents c{"/v0/library",
                                std::vector<Foundation::URLQueryItem>{
                                    {"songs", "a,b"}, {"albums", ""}, {"x", "1&2=3 4+5"}, {"flag", std::nullopt}}};
    // A value of nullopt writes its name alone, with no '=', unlike an empty value ("albums=").
    EXPECT_EQ(c.percentEncodedPathAndQuery(), "/v0/library?songs=a,b&albums=&x=1%262%3D3%204+5&flag");
}
