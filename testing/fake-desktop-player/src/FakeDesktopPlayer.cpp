/*
 * Implements the fake player: State keeps sessions, library data, recorded requests and settings
 * behind one mutex, and State::route answers every request. The constructor gives the HTTP server
 * one handler for GET and POST that reads the whole body and hands method, target, headers and
 * body to route. route records the request, answers /v0/info and /v0/token without a token, and
 * requires for everything else a bearer token signed with the run's own key. The test-facing
 * setters and getters take the same mutex, so a test can change or inspect state while requests
 * are served.
 */
#include "FakeDesktopPlayer/FakeDesktopPlayer.hpp"

#include <chrono>
#include <filesystem>
#include <map>

#include "Foundation/Date.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/URL.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/JWT.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"

namespace FakeDesktopPlayer {

using SonavelConnect::SyncSessionDetails;

// One request as the player reads it: method, target, headers and the whole body.
struct PlayerRequest {
    std::string method;
    std::string target;
    HTTPServer::HTTPHeaders headers;
    std::string body;
    // The first value of the named header, or an empty string when absent, so absent and empty
    // look alike.
    std::string header(std::string_view name) const { return headers.first(name).value_or(""); }
};
struct PlayerResponse {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct FakeDesktopPlayer::State {
    mutable std::mutex mutex;
    std::vector<SyncSessionDetails> sessions;
    std::vector<CompletedSession> completed;
    std::vector<Foundation::UUID> begun;
    std::vector<SeenRequest> seen;
    std::string appName = ::FakeDesktopPlayer::appName;
    bool beginFails = false;
    struct LibrarySong {
        // A real file whose file: URL becomes the song's asset; an empty title falls back to "Song
        // <id>".
        std::string path;
        std::string title;
    };
    std::map<std::string, LibrarySong> librarySongs;
    Library library;
    std::size_t tokenRequests = 0;
    std::size_t artworkSize = 0;
    long tokenLifetime = 3600;
    // Set once by the constructor and used both to sign tokens and to verify bearer tokens.
    Foundation::Data signingKey;

    PlayerResponse route(const PlayerRequest& r);
    bool authorised(const PlayerRequest& r) const;
};

namespace {

PlayerResponse json(unsigned status, std::string body) {
    PlayerResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

PlayerResponse status(unsigned code) {
    PlayerResponse response;
    response.status = code;
    return response;
}

template <class T>
std::string encoded(const T& value) {
    return Foundation::JSONEncoder().encodeToString(value).value_or("{}");
}

std::string jsonString(std::string_view text) {
    // Quotes and escapes text as a JSON string literal, so ids and titles stay valid inside the
    // hand-built JSON.
    return Foundation::JSONEncoder().encodeToString(std::string(text)).value_or("\"\"");
}

// Empty pieces are dropped: "a,,b," gives a and b, and an empty text gives no items at all.
std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size() && !text.empty()) {
        const auto comma = text.find(',', start);
        const auto end = comma == std::string::npos ? text.size() : comma;
        if (end > start) out.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Percent-decodes name=value pairs after the first '?', split at '&': a pair without '=' gets an
// empty value, an empty or undecodable name is skipped, and a repeated name keeps its last value;
// "?songs=a%2Cb&x" gives songs "a,b" and x "".
std::map<std::string, std::string> queryItems(const std::string& target) {
    std::map<std::string, std::string> items;
    const auto q = target.find('?');
    if (q == std::string::npos) return items;
    const auto query = target.substr(q + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto amp = query.find('&', start);
        const auto item = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        const auto eq = item.find('=');
        const auto name = Foundation::percentDecode(item.substr(0, eq)).value_or("");
        const auto value =
            eq == std::string::npos ? std::string() : Foundation::percentDecode(item.substr(eq + 1)).value_or("");
        if (!name.empty()) items[name] = value;
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return items;
}

std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

} // namespace

// True only for a "Bearer " header whose JWT verifies against this run's signing key and whose
// expiry, in seconds since 1970, is strictly after now; a missing header, another scheme or a bad
// signature gives false.
bool FakeDesktopPlayer::State::authorised(const PlayerRequest& r) const {
    const auto header = r.header("Authorization");
    if (!header.starts_with("Bearer ")) return false;
    auto claims = SonavelConnectModels::parseJWT<SonavelConnectModels::JWTClaims>(
        header.substr(7), SonavelConnectModels::JWTParseOptions::verifySignature(signingKey));
    if (!claims) return false;
    return static_cast<double>(claims->expiry) > Foundation::Date::now().timeIntervalSince1970();
}

PlayerResponse FakeDesktopPlayer::State::route(const PlayerRequest& r) {
    const auto path = pathOf(r.target);
    {
        // Each request that reaches route is recorded first, refused and unknown ones included;
        // for /v0/token the body is decoded here only to record device name and scopes, which stay
        // empty when it does not decode.
        SeenRequest seenRequest{r.method, path, {}, {}};
        if (path == "/v0/token") {
            if (auto request = Foundation::JSONDecoder().decode<SonavelConnectModels::TokenRequest>(r.body)) {
                seenRequest.deviceName = request->deviceName;
                for (auto scope : request->scopes)
                    seenRequest.scopes.emplace_back(SonavelConnectModels::rawValue(scope));
            }
        }
        std::lock_guard lock(mutex);
        seen.push_back(std::move(seenRequest));
    }
    if (r.method == "GET" && path == "/v0/info") {
        SonavelConnectModels::DeviceInfo info;
        info.name = "Fake Desktop Player";
        {
            std::lock_guard lock(mutex);
            info.appName = appName;
        }
        info.appVersion = 1;
        return json(200, encoded(info));
    }
    if (r.method == "POST" && path == "/v0/token") {
        // A body that does not decode answers 400 and is not counted. Expiry is now in whole
        // seconds plus tokenLifetime: at 1000.7 s with the default 3600 it is 4600. The token
        // carries whatever scopes were asked for, and a signing failure answers 500 after
        // counting.
        auto request = Foundation::JSONDecoder().decode<SonavelConnectModels::TokenRequest>(r.body);
        if (!request) return status(400);
        SonavelConnectModels::JWTClaims claims;
        std::lock_guard lock(mutex);
        ++tokenRequests;
        claims.expiry = static_cast<std::int64_t>(Foundation::Date::now().timeIntervalSince1970()) + tokenLifetime;
        claims.scopes = request->scopes;
        auto token = SonavelConnectModels::encodeJWT(claims, signingKey);
        if (!token) return status(500);
        return json(200, encoded(SonavelConnectModels::TokenResponse{*token}));
    }
    // Every remaining endpoint, known or not, needs a valid token: an unauthorised request for an
    // unknown path answers 401, not 404.
    if (!authorised(r)) return status(401);
    // Held for the rest of the request, so the library answer and session changes see one
    // consistent state.
    std::lock_guard lock(mutex);
    if (r.method == "GET" && path == "/v0/library") {
        const auto query = queryItems(r.target);
        const auto songs = splitCommas(query.count("songs") ? query.at("songs") : "");
        // One filler picture of artworkSize copies of a single byte, base64-encoded once per
        // request and shared by every made-up song.
        const std::string artwork = Foundation::Data(artworkSize, 0x5A).base64EncodedString();
        // Songs of the library answer with their full records; others with a small made-up one.
        std::string songsJSON;
        // Songs answer in the order asked, duplicates included, and every id gets an entry; an
        // editLibrary record wins and gets no filler artwork.
        for (std::size_t i = 0; i < songs.size(); ++i) {
            if (i) songsJSON += ",";
            if (auto full = library.songs.find(songs[i]); full != library.songs.end()) {
                songsJSON += encoded(full->second);
                continue;
            }
            const auto known = librarySongs.find(songs[i]);
            // Example: an unknown id 7 gets asset path /music/7.mp3, title "Song 7" and duration
            // 1.
            const std::string file = known != librarySongs.end() ? known->second.path : "/music/" + songs[i] + ".mp3";
            const std::string title =
                known != librarySongs.end() && !known->second.title.empty() ? known->second.title : "Song " + songs[i];
            songsJSON += "{\"identifier\":" + jsonString(songs[i]) +
                         ",\"asset_url\":" + jsonString(Foundation::URL::fileURL(file).absoluteString()) +
                         ",\"metadata\":{\"identifier\":" + jsonString(songs[i]) + ",\"title\":" + jsonString(title) +
                         ",\"duration\":1";
            if (artworkSize > 0) songsJSON += ",\"artwork\":\"" + artwork + "\"";
            songsJSON += "}}";
        }
        // The other kinds: those the library holds, in the order asked.
        const auto list = [&](const auto& table, const char* key) {
            std::string out;
            for (const auto& id : splitCommas(query.count(key) ? query.at(key) : "")) {
                const auto it = table.find(id);
                if (it == table.end()) continue;
                if (!out.empty()) out += ",";
                out += encoded(it->second);
            }
            return out;
        };
        const std::string body = "{\"songs\":[" + songsJSON + "],\"albums\":[" + list(library.albums, "albums") +
                                 "],\"playlists\":[" + list(library.playlists, "playlists") + "],\"collections\":[" +
                                 list(library.collections, "collections") + "]}";
        return json(200, body);
    }
    if (r.method == "GET" && path == "/v0/sync-sessions") {
        SonavelConnect::SyncSessionResponse response;
        for (const auto& s : sessions) response.sessions.push_back({s.identifier, s.type});
        return json(200, encoded(response));
    }
    if (r.method == "POST" && path == "/v0/begin-sync-session") {
        // A malformed body answers 400 before the setBeginFails switch is checked; a found session
        // stays pending and its id is appended each time it is begun, so beginning twice records
        // it twice; an unknown id answers 404.
        auto request = Foundation::JSONDecoder().decode<SonavelConnect::BeginSyncRequest>(r.body);
        if (!request) return status(400);
        if (beginFails) return status(503);
        for (const auto& s : sessions) {
            if (s.identifier == request->sessionId) {
                begun.push_back(s.identifier);
                return json(200, encoded(SonavelConnect::BeginSyncResponse{s}));
            }
        }
        return status(404);
    }
    if (r.method == "POST" && path == "/v0/complete-sync-session") {
        auto request = Foundation::JSONDecoder().decode<SonavelConnect::CompleteSyncRequest>(r.body);
        if (!request) return status(400);
        // Removes every pending session with that id and records one completion; when none matched
        // it answers 404, so a second completion of the same session is refused.
        const auto before = sessions.size();
        std::erase_if(sessions, [&](const SyncSessionDetails& s) { return s.identifier == request->sessionId; });
        if (sessions.size() == before) return status(404);
        completed.push_back({request->sessionId, request->isUserCancelled});
        return json(200, "{}");
    }
    return status(404);
}

// A file already at the path is removed first, ignoring errors, so a stale socket does not block
// the bind.
std::expected<void, std::string> PlayerServer::listenUnix(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    auto started = http_->start({HTTPServer::Endpoint::unixSocket(path)});
    if (!started) return std::unexpected(started.error().localizedDescription());
    return {};
}

std::expected<void, std::string> PlayerServer::listenTCP(const std::string& host, std::uint16_t port) {
    auto started = http_->start({{host, port}});
    if (!started) return std::unexpected(started.error().localizedDescription());
    // Read back from the server's last local endpoint, not the argument, so asking for 0 stores
    // what the server reports.
    port_ = http_->localEndpoints().back().port;
    return {};
}

void PlayerServer::stop() { http_->stop(); }

std::size_t PlayerServer::totalConnections() const { return http_->acceptedConnections(); }

FakeDesktopPlayer::FakeDesktopPlayer(Noise::KeyPair keyPair, std::size_t threads) : state_(std::make_shared<State>()) {
    // A fresh signing key for each run: tokens from another run are refused.
    auto random = Noise::DHFunctions::C25519().generateKeyPair();
    // If key generation fails, a fixed 32-byte key filled with one byte takes its place, so tokens
    // still sign and verify within the run.
    state_->signingKey = random ? Foundation::Data(random->secretKey.span()) : Foundation::Data(32, 0x42);
    HTTPServer::ServerOptions options;
    options.networkThreads = threads == 0 ? 1 : threads;
    auto http = std::make_unique<HTTPServer::HTTPServer>(std::move(keyPair), HTTPServer::HTTPServer::defaultIdleTimeout,
                                                         std::move(options));
    // The whole request, as the player's routes take it; the body is complete before the handler
    // runs (it never blocks), so reading it waits for nothing.
    HTTPServer::RouteHandler route = [state = state_](const std::shared_ptr<HTTPServer::Request>& request)
        -> std::expected<HTTPServer::HTTPServerResponse, Foundation::Error> {
        auto body = request->readBodyData();
        // A body that cannot be read answers 400 before route runs, so that request is not
        // recorded.
        if (!body) return HTTPServer::HTTPServerResponse(400);
        auto answer = state->route({request->method(), request->uri(), request->headers, body->toString()});
        return HTTPServer::HTTPServerResponse(answer.status, std::move(answer.headers),
                                              HTTPServer::ResponseBody(Foundation::Data::fromString(answer.body)));
    };
    // Every path reaches the player's own dispatch, which records the request first.
    for (const char* path : {"/", "/**"}) {
        http->get(path, route, HTTPServer::HandlerBlocking::never);
        http->post(path, route, HTTPServer::HandlerBlocking::never);
    }
    // The handler holds its own copy of state_, so State stays alive for as long as the server
    // keeps the handler.
    server_ = std::make_unique<PlayerServer>(std::move(http));
}

FakeDesktopPlayer::~FakeDesktopPlayer() { server_->stop(); }

void FakeDesktopPlayer::addSession(SyncSessionDetails session) {
    std::lock_guard lock(state_->mutex);
    state_->sessions.push_back(std::move(session));
}

std::vector<CompletedSession> FakeDesktopPlayer::completedSessions() const {
    std::lock_guard lock(state_->mutex);
    // Getters return copies made under the lock, so a test's snapshot stays fixed while requests
    // keep arriving.
    return state_->completed;
}

std::vector<Foundation::UUID> FakeDesktopPlayer::begunSessions() const {
    std::lock_guard lock(state_->mutex);
    return state_->begun;
}

std::vector<SeenRequest> FakeDesktopPlayer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->seen;
}

void FakeDesktopPlayer::setAppName(std::string name) {
    std::lock_guard lock(state_->mutex);
    state_->appName = std::move(name);
}

void FakeDesktopPlayer::addLibrarySong(const std::string& identifier, const std::string& path, std::string title) {
    std::lock_guard lock(state_->mutex);
    state_->librarySongs[identifier] = {path, std::move(title)};
}

void FakeDesktopPlayer::editLibrary(const std::function<void(Library&)>& edit) {
    std::lock_guard lock(state_->mutex);
    // edit runs with the state mutex held: requests wait until it returns, and it must not call
    // another method of this player, since std::mutex is not recursive.
    edit(state_->library);
}

void FakeDesktopPlayer::setBeginFails(bool fails) {
    std::lock_guard lock(state_->mutex);
    state_->beginFails = fails;
}

std::size_t FakeDesktopPlayer::tokenRequests() const {
    std::lock_guard lock(state_->mutex);
    return state_->tokenRequests;
}

void FakeDesktopPlayer::setArtworkSize(std::size_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->artworkSize = bytes;
}

void FakeDesktopPlayer::setTokenLifetime(long seconds) {
    std::lock_guard lock(state_->mutex);
    state_->tokenLifetime = seconds;
}

SonavelConnectModels::LibrarySongDetails librarySong(const std::string& identifier, const std::string& file,
                                                     const std::string& album, const std::string& albumArtist,
                                                     double duration) {
    // Example: librarySong("s1", "/tmp/a.mp3") has title "Title s1", artist "Artist", no album
    // fields and duration 2; giving albumArtist "B" sets both artist and album artist to B.
    SonavelConnectModels::LibrarySongDetails details;
    details.identifier = identifier;
    details.assetURL = Foundation::URL::fileURL(file);
    details.metadata.identifier = identifier;
    details.metadata.title = "Title " + identifier;
    details.metadata.artist = albumArtist.empty() ? "Artist" : albumArtist;
    if (!album.empty()) details.metadata.albumTitle = album;
    if (!albumArtist.empty()) details.metadata.albumArtist = albumArtist;
    details.metadata.duration = duration;
    return details;
}

} // namespace FakeDesktopPlayer
