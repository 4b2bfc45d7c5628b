// End to end against the fake phone, a separate process speaking over TCP: info, token,
// exists, resolve-albums and a streamed multipart transfer.

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FakePhoneProcess.hpp"

#include "NetworkFixtures.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/SongContent.hpp"
#include "SonavelConnectModels/Song_V0.hpp"

using namespace SonavelConnect;
using namespace SonavelConnect::ConnectFixtures;
namespace M = SonavelConnectModels;

#ifdef FAKE_PHONE_BINARY

namespace {

// Uses the RequestError's debug description when the transfer error wraps one; for any other inner
// error, or none, it falls back to errorDescription.
std::string describe(const TransferError& e) {
    if (e.error()) {
        if (const auto* request = e.error()->as<RequestError>()) return request->debugDescription();
    }
    return e.errorDescription();
}

// Each test gets a fresh root named with a random UUID, a fake-phone process storing into
// root/store, and a TCP client aimed at the host and port that the process printed.
class FakePhoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / ("snvc-phone-" + Foundation::UUID().uuidString());
        std::filesystem::create_directories(root / "store");
        phone = std::make_unique<FakePhoneProcess>(FAKE_PHONE_BINARY, root / "store");
        // If the process printed no usable port, this stops SetUp and shows the reason the process
        // gave.
        ASSERT_TRUE(phone->ready()) << phone->error();
        client = std::make_shared<ConnectClient>(std::make_shared<TCPTransport>(phone->host(), phone->port()),
                                                 makeKeyPair());
        device = std::make_shared<TransferDevice>(client);
    }
    // The phone object is destroyed before root is removed. The error_code overload keeps a failed
    // removal from throwing.
    void TearDown() override {
        phone.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    template <class T>
    std::expected<T, TransferError> call(const ClientRequest& request) {
        Waiter<std::expected<T, TransferError>> w;
        client->decodeResult<T>(sendAndWait(client, request), w.callback());
        auto r = w.wait();
        if (!r) return std::unexpected(TransferError::checkExistingNoResponse());
        return *r;
    }
    // The token asks only for the transfer scope. On failure, the assertion message holds the
    // wrapped request error's debug text when there is one.
    std::string token() {
        Waiter<TransferDevice::TokenResult> w;
        device->requestToken("Test Mac", {M::TokenScope::transfer}, w.callback());
        auto r = w.wait();
        EXPECT_TRUE(r && *r) << (r && !*r ? describe(r->error()) : "");
        return r && *r ? **r : std::string();
    }
    // The URL holds only the percent-encoded path and query, so query values such as JSON are
    // escaped by URLComponents.
    static ClientRequest authorisedGet(const Foundation::URLComponents& components, const std::string& token) {
        URLRequest r(*Foundation::URL::fromString(components.percentEncodedPathAndQuery()));
        r.setValue("Bearer " + token, "Authorization");
        return ClientRequest::standard(std::move(r));
    }
    // The ids go comma-separated in a single song_ids item.
    ClientRequest exists(const std::string& ids, const std::string& token) {
        Foundation::URLComponents c;
        c.path = "/v0/exists";
        c.queryItems = std::vector<Foundation::URLQueryItem>{{"song_ids", ids}};
        return authorisedGet(c, token);
    }

    std::filesystem::path root;
    std::unique_ptr<FakePhoneProcess> phone;
    std::shared_ptr<ConnectClient> client;
    std::shared_ptr<TransferDevice> device;
};

} // namespace

TEST_F(FakePhoneTest, InfoTokenExistsResolveAndStreamedTransfer) {
    auto info = call<M::DeviceInfo>(ClientRequest::info());
    ASSERT_TRUE(info) << info.error().errorDescription();
    EXPECT_EQ(info->name, "Fake Phone");
    EXPECT_TRUE(info->supportedFileExtensions.count("mp3"));

    const auto t = token();
    ASSERT_FALSE(t.empty());

    auto before = call<M::ExistsResponse>(exists("song-1,song-2", t));
    ASSERT_TRUE(before) << before.error().errorDescription();
    // Before the upload, neither song is on the phone.
    EXPECT_EQ(before->missingSongs, (std::set<std::string>{"song-1", "song-2"}));

    // A song upload as the transfer engine streams it: parts, then the file, then the end.
    const std::string audio(2 * 1048576 + 11, 'm');
    // The file is 2 × 1048576 + 11 = 2097163 bytes, which is not a multiple of the 1048576 passed
    // to appendFile below.
    const auto audioPath = root / "track.mp3";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the upload reads it.
    std::ofstream(audioPath, std::ios::binary) << audio;
    M::Song_V0 song;
    song.identifier = "song-1";
    song.title = "Track";
    song.albumTitle = "Record";
    song.artist = "Band";
    const auto json = *Foundation::JSONEncoder().encode(song);
    const std::string boundary = Foundation::UUID().uuidString();
    // The blocks follow the file's stated order: the title part, the song_container JSON part, the
    // header of the file part, the audio bytes, and the closing boundary. Each inner block copies
    // boundary and json by value.
    auto stream = std::make_shared<BoundStream>([&](ChunkWriter& w) {
        w.appendBlock([=](ChunkWriter::ChunkData& d) {
            d.data.append("--" + boundary + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nTrack\r\n");
        });
        w.appendBlock([=](ChunkWriter::ChunkData& d) {
            d.data.append("--" + boundary +
                          "\r\nContent-Disposition: form-data; name=\"song_container\"\r\n"
                          "Content-Type: application/json\r\n\r\n");
            d.data.append(json.span());
            // The CRLF ends the JSON part before the next boundary line.
            d.data.append("\r\n");
        });
        w.appendBlock([=](ChunkWriter::ChunkData& d) {
            d.data.append("--" + boundary +
                          "\r\nContent-Disposition: form-data; name=file; filename=\"track.mp3\"\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n");
        });
        w.appendFile(Foundation::URL::fileURL(audioPath.string()), 1048576);
        // The leading CRLF ends the file bytes, and the boundary followed by -- closes the
        // multipart body.
        w.appendBlock([=](ChunkWriter::ChunkData& d) { d.data.append("\r\n--" + boundary + "--\r\n"); });
    });
    URLRequest upload(*Foundation::URL::fromString("/v0/transfer"), 15);
    upload.httpMethod = "POST";
    upload.setValue("multipart/form-data; boundary=" + boundary, "Content-Type");
    upload.setValue("Bearer " + t, "Authorization");
    auto sent = sendAndWait(client, ClientRequest::stream(upload, stream));
    ASSERT_TRUE(sent.isSuccess()) << sent.error()->debugDescription();
    // On a non-200 answer, the body text is printed to help find the cause.
    EXPECT_EQ(sent.response()->head->status, 200u) << (sent.response()->body ? sent.response()->body->toString() : "");

    auto after = call<M::ExistsResponse>(exists("song-1,song-2", t));
    ASSERT_TRUE(after);
    // After the upload, song-1 is matched and only song-2 is still missing.
    EXPECT_EQ(after->missingSongs, std::set<std::string>{"song-2"});
    EXPECT_TRUE(after->matchedContent.count("song-1"));
    // The phone is expected to store the song under a directory named by the hex of the id's
    // bytes. The stored file is then compared byte for byte with the audio.
    const auto stored = root / "store" / "songs" / Foundation::Data::fromString("song-1").hexString() / "audio.mp3";
    std::ifstream in(stored, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), audio);

    Foundation::URLComponents albums;
    albums.path = "/v0/resolve-albums";
    // Only a1 has the uploaded song's album title and artist, and the test expects only a1 to be
    // resolved.
    const std::vector<M::AlbumContent> content{{"a1", "Record", "Band", std::nullopt, std::nullopt},
                                               {"a2", "Other", "Band", std::nullopt, std::nullopt}};
    // The whole album list is JSON-encoded into one query value.
    albums.queryItems =
        std::vector<Foundation::URLQueryItem>{{"content", *Foundation::JSONEncoder().encodeToString(content)}};
    auto resolved = call<M::ResolveAlbumsResponse>(authorisedGet(albums, t));
    ASSERT_TRUE(resolved) << resolved.error().errorDescription();
    EXPECT_EQ(resolved->resolvedAlbums.size(), 1u);
    EXPECT_TRUE(resolved->resolvedAlbums.count("a1"));

    // Without a token the phone refuses.
    auto refused = call<M::ExistsResponse>(exists("song-1", "x.y.z"));
    // Only the failure itself is checked here, not its kind.
    EXPECT_FALSE(refused);
}

#else

// Builds without the fake-phone binary get a skipped test in place of the real one.
TEST(FakePhoneTest, NeedsTheFakePhone) { GTEST_SKIP() << "fake-phone is not part of this build"; }

#endif
