#pragma once
// The desktop player's connect server, for tests: app name "co.quillstream.sonavel-macos",
// "/v0/info", "/v0/token" (signed tokens), "/v0/library", "/v0/sync-sessions",
// "/v0/begin-sync-session", "/v0/complete-sync-session", bearer tokens checked. It serves over
// the HTTP server library (Noise IX, one request per connection) on Unix sockets and TCP.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HTTPServer/HTTPServer.hpp"
#include "Noise/KeyPair.hpp"
#include "SonavelConnect/SyncSession.hpp"
#include "SonavelConnectModels/LibraryLookupResponse.hpp"

namespace FakeDesktopPlayer {

inline constexpr const char* appName = "co.quillstream.sonavel-macos";

// The player's library as "/v0/library" answers it: each kind looked up by identifier.
struct Library {
    std::map<std::string, SonavelConnectModels::LibrarySongDetails> songs;
    std::map<std::string, SonavelConnectModels::LibraryAlbumDetails> albums;
    std::map<std::string, SonavelConnectModels::LibraryPlaylistDetails> playlists;
    std::map<std::string, SonavelConnectModels::LibraryCollectionDetails> collections;
};

struct CompletedSession {
    Foundation::UUID sessionId;
    bool isUserCancelled = false;
};

// One request as the player saw it: method and path (no query), and for "/v0/token" the
// device name and scopes asked for.
struct SeenRequest {
    std::string method;
    std::string path;
    std::string deviceName;
    std::vector<std::string> scopes;
};

// The player's listeners. Each one serves from the moment it is bound.
class PlayerServer {
public:
    explicit PlayerServer(std::unique_ptr<HTTPServer::HTTPServer> server) : http_(std::move(server)) {}

    // A file already at `path` is replaced.
    std::expected<void, std::string> listenUnix(const std::string& path);
    // Port 0 picks a free port; see port().
    std::expected<void, std::string> listenTCP(const std::string& host, std::uint16_t port);
    // The port of the last TCP listener (0 without one).
    std::uint16_t port() const { return port_; }
    // Nothing left to begin: the listeners already serve.
    void start() {}
    // Closes the listeners and every connection, and waits (bounded) until they have ended.
    void stop();
    // Connections accepted so far, whether or not a byte came.
    std::size_t totalConnections() const;
    HTTPServer::HTTPServer& http() { return *http_; }

private:
    std::unique_ptr<HTTPServer::HTTPServer> http_;
    std::uint16_t port_ = 0;
};

class FakeDesktopPlayer {
public:
    // `threads`: the network loops of the player's server.
    explicit FakeDesktopPlayer(Noise::KeyPair keyPair, std::size_t threads = 2);
    ~FakeDesktopPlayer();

    PlayerServer& server() { return *server_; }

    // Pending sessions, listed by "/v0/sync-sessions" until completed.
    void addSession(SonavelConnect::SyncSessionDetails session);
    std::vector<CompletedSession> completedSessions() const;
    // Sessions begun by "/v0/begin-sync-session", in order.
    std::vector<Foundation::UUID> begunSessions() const;
    // Every request, in the order they arrived.
    std::vector<SeenRequest> requests() const;
    std::size_t tokenRequests() const;
    // Bytes of artwork sent with every song of a library answer (default 0: none).
    void setArtworkSize(std::size_t bytes);
    // The token lifetime in seconds (default 3600).
    void setTokenLifetime(long seconds);
    // The app name "/v0/info" reports (default: the desktop player's).
    void setAppName(std::string name);
    // A library song backed by a real local file: "/v0/library" answers it with that file's
    // file: URL. Songs not added this way get a made-up path under /music.
    void addLibrarySong(const std::string& identifier, const std::string& path, std::string title = {});
    // Albums, playlists, collections (and songs with full records) of the library.
    void editLibrary(const std::function<void(Library&)>& edit);
    // While set, "/v0/begin-sync-session" answers 503.
    void setBeginFails(bool fails);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::unique_ptr<PlayerServer> server_;
};

// The full record of a library song whose asset is the local `file`: title "Title <id>", artist
// the album artist or "Artist", album title and album artist when given.
SonavelConnectModels::LibrarySongDetails librarySong(const std::string& identifier, const std::string& file,
                                                     const std::string& album = {}, const std::string& albumArtist = {},
                                                     double duration = 2.0);

} // namespace FakeDesktopPlayer
