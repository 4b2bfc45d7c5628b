#include "FakePhone.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

#include <openssl/rand.h>

#include "Foundation/Date.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/Text.hpp"
#include "Foundation/UUID.hpp"
#include "HTTPServer/HTTPHeaderValue.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelConnectServer/BearerProtectedHandler.hpp"
#include "SonavelConnectModels/Collection_V0.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/JWT.hpp"
#include "SonavelConnectModels/Playlist_V0.hpp"
#include "SonavelConnectModels/SongContent.hpp"
#include "SonavelConnectModels/Song_V0.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"

namespace FakePhone {

namespace fs = std::filesystem;
using HTTPServer::HTTPServerResponse;
using HTTPServer::Request;
using Result = std::expected<HTTPServerResponse, Foundation::Error>;
namespace M = SonavelConnectModels;

namespace {

// Wraps a reason as a 400-class server error, code 1 in the "FakePhone" domain. internal below
// uses code 2 and an internal server error.
Foundation::Error badRequest(std::string why) {
    return Foundation::Error(
        HTTPServer::ServerError::badRequest(Foundation::Error(Foundation::NSError("FakePhone", 1, std::move(why)))));
}
Foundation::Error internal(std::string why) {
    return Foundation::Error(
        HTTPServer::ServerError::internalError(Foundation::Error(Foundation::NSError("FakePhone", 2, std::move(why)))));
}

// Two hex digits make one byte, in either case: "0aFf" gives {0x0a, 0xff}. An odd length or any
// non-hex character gives nullopt, and empty text gives empty data.
std::optional<Foundation::Data> fromHex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    Foundation::Data out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        for (char c : text.substr(i, 2)) {
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

bool writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // False if the file could not be opened or any write or the flush failed. The file is
    // truncated either way.
    return static_cast<bool>(out.flush());
}

// A stored item's file name: the hex of its identifier, so that no identifier names a path.
std::optional<std::string> storageName(const std::string& identifier) {
    // With at most 120 bytes of identifier, the hex name is at most 240 characters.
    if (identifier.empty() || identifier.size() > 120) return std::nullopt;
    return Foundation::Data::fromString(identifier).hexString();
}

// Empty items are dropped: "a,,b," gives {"a", "b"}, and empty text gives an empty list.
std::vector<std::string> splitComma(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// An answer that promises more bytes than it carries: the connection closes mid-body.
HTTPServerResponse cutAnswer() {
    // The temporary file is unlinked at once, so it lives only through fd. It holds 11 bytes, but
    // the region below claims 4096 from offset 0.
    char path[] = "/tmp/fake-phone-cut-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) {
        ::unlink(path);
        const char half[] = "{\"partial\":";
        (void)!::write(fd, half, sizeof half - 1);
    }
    HTTPServerResponse r(200, {{"Content-Type", "application/json"}});
    r.body = HTTPServer::ResponseBody(std::make_shared<const HTTPServer::FileRegion>(fd, 0, 4096));
    return r;
}

// The file name a file part's header gives, its escapes undone.
std::optional<std::string> fileName(const HTTPServer::MultipartPart& part) {
    // Reads the first Content-Disposition header and returns its "filename" parameter. There is no
    // result if the header or the parameter is missing or does not parse.
    const auto disposition = part.headers.first(HTTPServer::HTTPHeaders::Name::contentDisposition());
    if (!disposition) return std::nullopt;
    const auto parsed = HTTPServer::HTTPHeaderValue::parse(*disposition);
    return parsed ? parsed->parameters["filename"] : std::nullopt;
}

} // namespace

// An existing file must start with one whitespace-free token of exactly 64 hex digits, which is 32
// secret bytes; the public key is derived from it. Otherwise a new pair is made and its secret is
// written as hex plus a newline to a new file with mode 0600. O_EXCL makes creation fail if the
// file appeared in the meantime.
std::expected<Noise::KeyPair, std::string> loadOrCreateKey(const fs::path& file) {
    Noise::DHFunctions::C25519 dh;
    if (fs::exists(file)) {
        std::ifstream in(file);
        std::string text;
        in >> text;
        auto secret = fromHex(text);
        if (!secret || secret->size() != 32)
            return std::unexpected("the key file does not hold 64 hex digits: " + file.string());
        auto pub = dh.generatePublicKey(*secret);
        if (!pub) return std::unexpected("the key file holds no usable key");
        return Noise::KeyPair{*pub, std::move(*secret)};
    }
    auto pair = dh.generateKeyPair();
    if (!pair) return std::unexpected("cannot make a key pair");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected("cannot create " + file.string() + ": " + std::strerror(errno));
    const auto text = pair->secretKey.hexString() + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) return std::unexpected("cannot write " + file.string());
    return std::move(*pair);
}

std::expected<std::unique_ptr<Phone>, std::string> Phone::start(Options options) {
    std::unique_ptr<Phone> phone(new Phone(std::move(options)));
    auto& o = phone->options_;
    // Without a store, a fresh temporary folder is made and kept in the options.
    if (o.store.empty()) {
        std::string templ = (fs::temp_directory_path() / "fake-phone-store-XXXXXX").string();
        if (!::mkdtemp(templ.data())) return std::unexpected("cannot create a store folder");
        o.store = templ;
    }
    std::error_code ec;
    for (const char* sub : {"songs", "playlists", "collections"}) fs::create_directories(o.store / sub, ec);
    if (ec) return std::unexpected("cannot create the store under " + o.store.string() + ": " + ec.message());

    if (o.keyFile) {
        auto key = loadOrCreateKey(*o.keyFile);
        if (!key) return std::unexpected(key.error());
        phone->key_ = std::move(*key);
    } else {
        auto key = Noise::DHFunctions::C25519{}.generateKeyPair();
        if (!key) return std::unexpected("cannot make a key pair");
        phone->key_ = std::move(*key);
    }
    // A new 32-byte random key on every start, so tokens from an earlier run do not verify.
    phone->signingKey_.resize(32);
    if (RAND_bytes(phone->signingKey_.data(), 32) != 1) return std::unexpected("no random bytes for the token key");
    phone->failTransfers_ = o.failTransfers;
    phone->cutTransfers_ = o.cutTransfers;

    std::optional<HTTPServer::ServerKeyPair> serverKey;
    // In plaintext mode the server gets no key; otherwise it serves with a copy of the phone's
    // Noise key.
    if (!o.plaintext) serverKey = phone->key_.clone();
    HTTPServer::ServerOptions serverOptions;
    serverOptions.temporaryDirectory = o.store; // uploads land on the store's file system
    phone->server_ = std::make_unique<HTTPServer::HTTPServer>(std::move(serverKey), o.idleTimeout, serverOptions);
    phone->registerRoutes();
    // Listens on one host and port; a port of 0 is passed as given, and endpoint reports the bound
    // address.
    if (auto started = phone->server_->start({{o.host, o.port}}); !started) {
        return std::unexpected("cannot listen on " + o.host + ":" + std::to_string(o.port) + ": " +
                               started.error().localizedDescription());
    }
    return phone;
}

Phone::~Phone() {
    if (server_) server_->stop();
}

// Only valid after a successful start. at(0) throws std::out_of_range if the server has no local
// endpoint.
HTTPServer::Endpoint Phone::endpoint() const { return server_->localEndpoints().at(0); }

fs::path Phone::songFolder(const std::string& identifier) const {
    return options_.store / "songs" / storageName(identifier).value_or("_");
}

// Built once from disk and then kept up to date by transfer. Keys are folder names, the hex of
// identifiers. Folders whose song.json is missing or does not decode are skipped, and an
// unreadable songs folder leaves the map empty. Callers hold storeMutex_.
const std::map<std::string, M::Song_V0>& Phone::storedSongs() const {
    if (storedSongs_) return *storedSongs_;
    auto& songs = storedSongs_.emplace();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(options_.store / "songs", ec)) {
        std::ifstream in(entry.path() / "song.json", std::ios::binary);
        const std::string json{std::istreambuf_iterator<char>(in), {}};
        if (auto song = Foundation::JSONDecoder{}.decode<M::Song_V0>(json))
            songs.emplace(entry.path().filename().string(), std::move(*song));
    }
    return songs;
}

// Goes to disk, not to the cache; an unusable identifier counts as not stored.
bool Phone::isStored(const std::string& identifier) const {
    const auto name = storageName(identifier);
    return name && fs::exists(options_.store / "songs" / *name / "song.json");
}

std::optional<HTTPServerResponse> Phone::scriptedFault() {
    // Each counter gives up one unit per transfer, and failures come first. With one of each
    // scripted, the first transfer gets 503, the second a cut answer, and the third runs normally.
    if (failTransfers_.load() > 0 && failTransfers_.fetch_sub(1) > 0) return HTTPServerResponse(503);
    if (cutTransfers_.load() > 0 && cutTransfers_.fetch_sub(1) > 0) return cutAnswer();
    return std::nullopt;
}

void Phone::registerRoutes() {
    // The delay is applied outside the bearer check too, so even rejected requests wait.
    auto delayed = [this](HTTPServer::RouteHandler h) -> HTTPServer::RouteHandler {
        return [this, h = std::move(h)](const std::shared_ptr<Request>& r) {
            if (options_.delay.count() > 0) std::this_thread::sleep_for(options_.delay);
            return h(r);
        };
    };
    // Hands the bearer check the same key that "/v0/token" signs with.
    SonavelConnect::SigningKeyProvider key =
        [this]() -> std::expected<std::optional<Foundation::Data>, Foundation::Error> { return signingKey_; };
    // Used only while routes are registered here.
    auto guarded = [&](HTTPServer::RouteHandler h) {
        return delayed(SonavelConnect::bearerProtectedHandler({M::TokenScope::transfer}, key, std::move(h)));
    };
    // The handlers wait for nothing but the store's lock, unless a delay is scripted.
    const auto blocking =
        options_.delay.count() > 0 ? HTTPServer::HandlerBlocking::mayBlock : HTTPServer::HandlerBlocking::never;

    server_->get("/v0/info", delayed([this](const auto&) {
                     M::DeviceInfo info;
                     info.name = options_.deviceName;
                     info.appName = "co.quillstream.sonavel-ios";
                     info.appVersion = 9000;
                     info.supportedMimetypes = {"audio/mpeg", "audio/mp4",   "audio/flac", "audio/x-flac",
                                                "audio/wav",  "audio/x-wav", "audio/aiff"};
                     info.supportedFileExtensions = {"mp3", "m4a", "aac", "flac", "wav", "aif", "aiff", "alac"};
                     struct statvfs fsInfo {};
                     // Free space is blocks available times fragment size: 1000 blocks of 4096
                     // bytes report 4096000. If statvfs fails, the field keeps its default.
                     if (::statvfs(options_.store.c_str(), &fsInfo) == 0) {
                         info.availableDiskSpace =
                             static_cast<std::int64_t>(fsInfo.f_bavail) * static_cast<std::int64_t>(fsInfo.f_frsize);
                     }
                     return HTTPServerResponse::json(200, info);
                 }),
                 blocking);

    // Grants exactly the scopes the request lists, with an expiry one hour (3600 s) from now.
    server_->post("/v0/token", delayed([this](const std::shared_ptr<Request>& r) -> Result {
                      auto request = r->readBodyJSON<M::TokenRequest>();
                      if (!request) return std::unexpected(request.error());
                      M::JWTClaims claims;
                      claims.expiry = static_cast<std::int64_t>(Foundation::Date::now().timeIntervalSince1970()) + 3600;
                      claims.scopes = request->scopes;
                      auto token = M::encodeJWT(claims, signingKey_);
                      if (!token) return std::unexpected(internal("cannot sign a token"));
                      return HTTPServerResponse::json(200, M::TokenResponse{*token});
                  }),
                  blocking);

    server_->get("/v0/exists", guarded([this](const std::shared_ptr<Request>& r) -> Result {
                     // A missing song_ids query means no identifiers to check.
                     std::vector<std::string> ids = splitComma(r->query("song_ids").value_or(""));
                     std::vector<M::SongContent> contents;
                     if (auto content = r->query("song_content")) {
                         auto songs = Foundation::JSONDecoder{}.decode<std::vector<M::SongContent>>(*content);
                         if (!songs) return std::unexpected(badRequest("song_content is not a list of songs"));
                         contents = std::move(*songs);
                     }
                     M::ExistsResponse answer;
                     // Held across both loops, since the metadata match reads and may build the
                     // storedSongs_ cache.
                     std::lock_guard lock(storeMutex_);
                     for (const auto& id : ids) {
                         if (isStored(id))
                             answer.matchedContent[id] = M::MatchedContent{id};
                         else
                             answer.missingSongs.insert(id);
                     }
                     // Like the phone app, a song counts as present when one with the same content is stored,
                     // whatever identifier the computer gave it this time.
                     for (const auto& c : contents) {
                         // A song stored under the given identifier matches directly, without
                         // comparing metadata.
                         if (isStored(c.id)) {
                             answer.matchedContent[c.id] = M::MatchedContent{c.id};
                             continue;
                         }
                         const auto& stored = storedSongs();
                         auto same = std::find_if(stored.begin(), stored.end(), [&](const auto& entry) {
                             const M::Song_V0& song = entry.second;
                             return song.title == c.title && song.artist == c.trackArtist &&
                                    song.albumTitle == c.album && song.albumArtist == c.albumArtist &&
                                    song.trackNumber == c.trackNumber && song.discNumber == c.discNumber;
                         });
                         // A content match reports the stored song's identifier, not the one the
                         // computer sent.
                         if (same != stored.end())
                             answer.matchedContent[c.id] = M::MatchedContent{same->second.identifier};
                         else
                             answer.missingSongs.insert(c.id);
                     }
                     return HTTPServerResponse::json(200, answer);
                 }),
                 blocking);

    server_->get("/v0/resolve-albums", guarded([this](const std::shared_ptr<Request>& r) -> Result {
                     auto albums = Foundation::JSONDecoder{}.decode<std::vector<M::AlbumContent>>(
                         r->query("content").value_or(""));
                     if (!albums) return std::unexpected(badRequest("content is not a list of albums"));
                     // Albums known from the stored songs' records, by title and artist.
                     std::map<std::pair<std::string, std::string>, std::string> known;
                     {
                         // Held only while reading the cache. The answer is built from the copied
                         // map after the lock is released.
                         std::lock_guard lock(storeMutex_);
                         for (const auto& [folder, song] : storedSongs()) {
                             if (!song.albumTitle) continue;
                             // The album artist is used if set, then the track artist, then empty
                             // text. emplace keeps the first song's identifier when several songs
                             // share a title and artist.
                             const auto artist = song.albumArtist ? *song.albumArtist : song.artist.value_or("");
                             known.emplace(std::pair{*song.albumTitle, artist},
                                           song.albumIdentifier.value_or("album:" + *song.albumTitle));
                         }
                     }
                     M::ResolveAlbumsResponse answer;
                     // Albums not found are simply left out of the answer.
                     for (const auto& a : *albums) {
                         if (auto it = known.find({a.title, a.artist}); it != known.end())
                             answer.resolvedAlbums[a.id] = M::MatchedContent{it->second};
                     }
                     return HTTPServerResponse::json(200, answer);
                 }),
                 blocking);

    server_->post("/v0/transfer", guarded([this](const std::shared_ptr<Request>& r) { return transfer(r); }), blocking);
}

// Steps: a scripted fault, then the multipart body, a UTF-8 check of all part headers, and the
// required title. After that the first record type present wins, checked as song, then playlist,
// then collection.
Result Phone::transfer(const std::shared_ptr<Request>& request) {
    if (auto fault = scriptedFault()) return std::move(*fault);
    auto form = request->readMultipartBody();
    if (!form) return std::unexpected(form.error());
    // The phone reads every part's header lines as UTF-8 text: one that is not cannot be decoded.
    for (const auto& part : form->parts) {
        for (const auto& [name, value] : part.headers) {
            if (!Foundation::isValidUTF8(name) || !Foundation::isValidUTF8(value))
                return std::unexpected(badRequest("a part's header is not UTF-8 text"));
        }
    }
    const auto title = form->string("title");
    if (!title) return std::unexpected(badRequest("no title part"));
    const auto subtitle = form->string("subtitle");

    // Writes the record to a staging file in the store root, then renames it over
    // folder/<hex>.json. A reader sees either the old record or the new one. The answer is an
    // empty JSON object.
    const auto storeRecord = [&](const char* folder, const std::string& identifier,
                                 const Foundation::Data& json) -> Result {
        const auto name = storageName(identifier);
        if (!name) return std::unexpected(badRequest("unusable identifier"));
        std::lock_guard lock(storeMutex_);
        const auto staging = options_.store / (".staging-" + Foundation::UUID().uuidString());
        if (!writeFile(staging, std::string_view(reinterpret_cast<const char*>(json.data()), json.size()))) {
            return std::unexpected(internal("cannot write the store"));
        }
        std::error_code ec;
        fs::rename(staging, options_.store / folder / (*name + ".json"), ec);
        if (ec) return std::unexpected(internal("cannot write the store"));
        return HTTPServerResponse::json(200, std::map<std::string, std::string>{});
    };

    if (const auto song = form->decode<M::Song_V0>(std::string(M::Song_V0::containerType))) {
        const auto name = storageName(song->identifier);
        if (!name) return std::unexpected(badRequest("unusable song identifier"));
        const auto file = form->fileURL("file");
        if (!file) return std::unexpected(badRequest("a song upload needs its file part"));
        // The lock is held through staging and swapping, so the disk and the cache change
        // together.
        std::lock_guard lock(storeMutex_);
        const auto staging = options_.store / (".staging-" + Foundation::UUID().uuidString());
        std::error_code ec;
        fs::create_directory(staging, ec);
        const fs::path uploaded = file->path();
        // The audio file keeps the extension of the uploaded file's path.
        const auto audio = staging / ("audio" + uploaded.extension().string());
        fs::rename(uploaded, audio, ec);
        if (ec) { // another file system: copy instead
            ec.clear();
            fs::copy_file(uploaded, audio, ec);
        }
        // The record is stored as received, not re-encoded from the decoded song.
        const auto record = form->data(std::string(M::Song_V0::containerType));
        M::Song_V0 copy = *song;
        std::map<std::string, std::string> upload{{"title", *title}};
        if (subtitle) upload["subtitle"] = *subtitle;
        if (const auto name = fileName(*form->part("file"))) upload["filename"] = *name;
        auto uploadJSON = Foundation::JSONEncoder{}.encodeToString(upload);
        // Any failed copy or write drops the whole staging folder, so a half-built song never
        // reaches the store.
        if (ec || !writeFile(staging / "song.json", record->toString()) || !uploadJSON ||
            !writeFile(staging / "upload.json", *uploadJSON)) {
            fs::remove_all(staging, ec);
            return std::unexpected(internal("cannot store the upload"));
        }
        const auto target = options_.store / "songs" / *name;
        // The old folder is removed first because a folder cannot be renamed over a non-empty one.
        // Its cache entry goes too, so a failed rename leaves no stale entry.
        fs::remove_all(target, ec);
        if (storedSongs_) storedSongs_->erase(*name);
        fs::rename(staging, target, ec);
        if (ec) {
            fs::remove_all(staging, ec);
            return std::unexpected(internal("cannot store the upload"));
        }
        // If the cache was never built, it is left alone, and its first build reads the new folder
        // from disk.
        if (storedSongs_) storedSongs_->insert_or_assign(*name, copy);
        return HTTPServerResponse::json(200, std::map<std::string, std::string>{{"id", copy.identifier}});
    }
    if (const auto playlist = form->decode<M::Playlist_V0>(std::string(M::Playlist_V0::containerType))) {
        return storeRecord("playlists", playlist->identifier, *form->data(std::string(M::Playlist_V0::containerType)));
    }
    if (const auto collection = form->decode<M::Collection_V0>(std::string(M::Collection_V0::containerType))) {
        return storeRecord("collections", collection->identifier,
                           *form->data(std::string(M::Collection_V0::containerType)));
    }
    // Reached when the form holds a title but no record that decodes.
    return std::unexpected(badRequest("no song, playlist or collection record"));
}

} // namespace FakePhone
