/*
 * Runs the fake-phone binary as a child process and talks to it over a loopback socket: once over
 * Noise, checking info, token, exists, upload and resolve-albums, and once in plain HTTP, checking
 * the scripted 503 and cut answers. Each test learns the port from the "listening on" line, gets a
 * bearer token from /v0/token, and then checks both the HTTP answers and the files the phone wrote
 * under its store folder. Each test uses a temporary folder named with the process id and removes
 * it when it ends.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sys/stat.h>

#include "Foundation/JSON.hpp"
#include "TestSupport/ChildProcess.hpp"
#include "TestSupport/NoiseClient.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/SongContent.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"
#include "TestSupport/Loopback.hpp"
#include "TestSupport/Process.hpp"

namespace fs = std::filesystem;
namespace M = SonavelConnectModels;
using namespace TestSupport;

namespace {

// The binary's path comes in as the FAKE_PHONE_BINARY macro, placed first as the program to run.
std::vector<std::string> fakePhone(std::vector<std::string> args) {
    args.insert(args.begin(), FAKE_PHONE_BINARY);
    return args;
}

// The fake phone as a child process; its first lines give the port and key.
struct Process {
    ChildProcess child;
    std::uint16_t port = 0;
    std::string publicKeyHex;
    std::string error; // why there is no port

    // If no "listening on" line comes, port stays 0 and error says why, which the tests'
    // ASSERT_NE(port, 0) reports.
    explicit Process(std::vector<std::string> args) : child(fakePhone(std::move(args))) {
        const auto listening = child.waitForLineStartingWith("listening on ");
        if (!listening) {
            error = listening.error();
            return;
        }
        const auto colon = listening->rfind(':');
        // Splitting at the last colon also handles a bracketed IPv6 line such as "[::1]:1234".
        if (colon != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(listening->substr(colon + 1)));
        const auto key = child.waitForLineStartingWith("public key ");
        // The key is read only after the port line, in the order the phone prints them.
        if (key) publicKeyHex = key->substr(std::string_view("public key ").size());
    }
};

std::string randomBytes(std::size_t n) {
    // The fixed seed gives the same bytes on every run, so a failure can be reproduced.
    std::mt19937 rng(99);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(rng());
    return out;
}

// Builds a multipart upload with title, subtitle, the song record as JSON, and a file part whose
// filename holds escaped quotes.
std::string uploadRequest(const std::string& token, const std::string& songJSON, const std::string& audio) {
    const std::string b = "8D3E0C6A-1111-4F0B-9C55-6A3D2E1F0A9B";
    std::string body =
        "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nA Song\r\n" + "--" + b +
        "\r\nContent-Disposition: form-data; name=\"subtitle\"\r\n\r\nAn Artist\r\n" + "--" + b +
        "\r\nContent-Disposition: form-data; name=\"song_container\"\r\nContent-Type: application/json\r\n\r\n" +
        songJSON + "\r\n--" + b +
        "\r\nContent-Disposition: form-data; name=file; filename=\"a \\\"song\\\".mp3\"\r\nContent-Type: "
        "application/octet-stream\r\n\r\n" +
        audio + "\r\n--" + b + "--\r\n";
    // The Content-Length is counted from the finished body, so it stays right whatever song JSON
    // or audio is passed in.
    return "POST /v0/transfer HTTP/1.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: multipart/form-data; boundary=" + b +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

TEST(FakePhone, InfoTokenExistsAndUploadOverNoise) {
    // The process id in the name keeps parallel test runs out of each other's folders.
    const auto dir = fs::temp_directory_path() / ("fake-phone-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    Process phone(
        {"--listen", "127.0.0.1:0", "--store", (dir / "store").string(), "--key-file", (dir / "key").string()});
    ASSERT_NE(phone.port, 0) << phone.error;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "key").c_str(), &st), 0);
    // The phone must create a missing key file readable only by its owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto client = newKeyPair();
    // A failed exchange is recorded as a test failure and then yields an empty exchange, so the
    // checks that follow fail instead of crashing.
    auto ask = [&](const std::string& request) {
        auto r = noiseRoundTrip(phone.port, client, request);
        EXPECT_TRUE(r) << (r ? "" : r.error());
        return r ? *r : NoiseExchange{};
    };

    auto info = ask("GET /v0/info HTTP/1.1\r\nHost: phone\r\n\r\n");
    EXPECT_EQ(statusLine(info.response), "HTTP/1.1 200 OK");
    // The static key seen in the Noise handshake must be the same key the phone printed.
    EXPECT_EQ(info.serverStaticKey.hexString(), phone.publicKeyHex);
    auto device = Foundation::JSONDecoder{}.decode<M::DeviceInfo>(bodyOf(info.response));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->appName, "co.quillstream.sonavel-ios");
    EXPECT_TRUE(device->supportedFileExtensions.count("mp3"));

    const std::string tokenBody = R"({"device_name":"Desk","scopes":["transfer"]})";
    auto tokenAnswer = ask("POST /v0/token HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(tokenBody.size()) + "\r\n\r\n" + tokenBody);
    auto token = Foundation::JSONDecoder{}.decode<M::TokenResponse>(bodyOf(tokenAnswer.response));
    ASSERT_TRUE(token);

    // `auth` brings its own CRLF, so an empty string sends the request with no Authorization
    // header. The query names s1 and s2 in song_ids and s3 in song_content.
    const auto exists = [&](std::string auth) {
        return ask(
            "GET /v0/exists?song_ids=s1,s2&song_content=%5B%7B%22id%22%3A%22s3%22%2C%22title%22%3A%22T%22%7D%5D HTTP/1.1\r\n" +
            auth + "\r\n");
    };
    // Without a bearer token, /v0/exists is refused with 403.
    EXPECT_EQ(statusLine(exists("").response), "HTTP/1.1 403 Forbidden");
    auto before = Foundation::JSONDecoder{}.decode<M::ExistsResponse>(
        bodyOf(exists("Authorization: Bearer " + token->token + "\r\n").response));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->missingSongs, (std::set<std::string>{"s1", "s2", "s3"}));

    const std::string songJSON =
        R"({"identifier":"s1","title":"A Song","artist":"An Artist","albumTitle":"An Album","duration":1.5})";
    // The audio ends in CRLF followed by the start of the boundary text, so a parser that splits
    // on a partial boundary would store different bytes.
    const auto audio = randomBytes(300000) + "\r\n--8D3E0C6A-1111";
    auto upload = ask(uploadRequest(token->token, songJSON, audio));
    EXPECT_EQ(statusLine(upload.response), "HTTP/1.1 200 OK");
    // The song folder is named by the identifier's bytes in hex.
    const auto folder = dir / "store" / "songs" / Foundation::Data::fromString("s1").hexString();
    EXPECT_EQ(slurp(folder / "audio.mp3"), audio); // byte-identical
    EXPECT_EQ(slurp(folder / "song.json"), songJSON);

    auto after = Foundation::JSONDecoder{}.decode<M::ExistsResponse>(
        bodyOf(exists("Authorization: Bearer " + token->token + "\r\n").response));
    ASSERT_TRUE(after);
    // After the upload, s1 is stored and matched, while s2 and s3 are still missing.
    EXPECT_EQ(after->missingSongs, (std::set<std::string>{"s2", "s3"}));
    EXPECT_EQ(after->matchedContent.at("s1").id, "s1");

    auto albums = ask(
        "GET /v0/resolve-albums?content=%5B%7B%22id%22%3A%22a1%22%2C%22title%22%3A%22An%20Album%22%2C%22artist%22%3A%22An%20Artist%22%7D%5D HTTP/1.1\r\nAuthorization: Bearer " +
        token->token + "\r\n\r\n");
    auto resolved = Foundation::JSONDecoder{}.decode<M::ResolveAlbumsResponse>(bodyOf(albums.response));
    ASSERT_TRUE(resolved) << albums.response;
    EXPECT_EQ(resolved->resolvedAlbums.count("a1"), 1u);
    fs::remove_all(dir);
}

TEST(FakePhone, ScriptedFaultsInPlainHTTP) {
    const auto dir = fs::temp_directory_path() / ("fake-phone-faults-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    // One failure and one cut are scripted, so three identical uploads get 503, then a cut 200,
    // then a full 200. This shows that a scripted failure is used up before a cut.
    Process phone({"--listen", "127.0.0.1:0", "--plaintext", "--store", dir.string(), "--fail-transfers", "1",
                   "--cut-transfers", "1"});
    ASSERT_NE(phone.port, 0) << phone.error;
    const std::string tokenBody = R"({"device_name":"Desk","scopes":["transfer","sync"]})";
    auto answer =
        roundTrip(phone.port, "POST /v0/token HTTP/1.1\r\nContent-Length: " + std::to_string(tokenBody.size()) +
                                  "\r\n\r\n" + tokenBody);
    auto token = Foundation::JSONDecoder{}.decode<M::TokenResponse>(bodyOf(answer.value_or("")));
    ASSERT_TRUE(token);
    const std::string songJSON = R"({"identifier":"s9","duration":2})";
    const auto request = uploadRequest(token->token, songJSON, "abc");
    EXPECT_EQ(statusLine(roundTrip(phone.port, request).value_or("")), "HTTP/1.1 503 Service Unavailable");
    const auto cut = roundTrip(phone.port, request).value_or("");
    EXPECT_EQ(statusLine(cut), "HTTP/1.1 200 OK");
    // The cut answer announces a body of 4096 bytes but sends fewer before closing.
    EXPECT_LT(bodyOf(cut).size(), 4096u); // promised 4096, closed early
    EXPECT_EQ(statusLine(roundTrip(phone.port, request).value_or("")), "HTTP/1.1 200 OK");
    // Here the store flag names the folder itself, so the song folder sits directly inside it.
    EXPECT_EQ(slurp(dir / "songs" / Foundation::Data::fromString("s9").hexString() / "audio.mp3"), "abc");
    // The helper documents itself.
    EXPECT_NE(run(std::string(FAKE_PHONE_BINARY) + " --help").output.find("--listen HOST:PORT"), std::string::npos);
    fs::remove_all(dir);
}
