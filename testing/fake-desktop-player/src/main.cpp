// fake-desktop-player: the desktop player's connect server for manual and scripted tests.

#include <charconv>
#include <optional>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>
#include <iostream>
#include <iterator>
#include <unistd.h>
#include <string>

#include "FakeDesktopPlayer/FakeDesktopPlayer.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SystemLog/SystemLog.hpp"

namespace {

// A whole decimal number no larger than `max`, or nullopt.
std::optional<std::uint64_t> parseNumber(const std::string& text, std::uint64_t max) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Rejects "" and anything with trailing characters such as "12a", a sign ("-1"), values beyond
    // 64 bits, and values above max, e.g. "70000" with max 65535.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
    return v;
}

void usage(std::ostream& out) {
    out << "usage: fake-desktop-player --socket PATH [--tcp HOST:PORT] [--key-file FILE]\n"
           "                           [--session transfer_only|interactive]... [--artwork BYTES]\n"
           "                           [--app-name NAME] [--library DIR]\n"
           "\n"
           "Serves the desktop player's connect protocol (HTTP/1.1 inside Noise IX) on a Unix\n"
           "socket and, optionally, on TCP. App name \"co.quillstream.sonavel-macos\".\n"
           "  --socket PATH     Unix socket to listen on (replaced if it exists)\n"
           "  --tcp HOST:PORT   also listen on TCP (port 0: any free port)\n"
           "  --key-file FILE   the server's 32-byte Curve25519 private key (raw bytes);\n"
           "                    a fresh key when absent\n"
           "  --session TYPE    a pending sync session with three items (repeatable)\n"
           "  --artwork BYTES   artwork bytes sent with every song of a library answer\n"
           "  --app-name NAME   the app name \"/v0/info\" reports (to pose as another app)\n"
           "  --library DIR     every regular file directly in DIR is a library song (its\n"
           "                    identifier and title: the file name without extension; its\n"
           "                    asset: the file's file: URL), all of them also the playlist\n"
           "                    \"library\"\n"
           "Prints \"listening on PATH\" (and \"listening on HOST:PORT\") once ready; stops on\n"
           "SIGINT or SIGTERM.\n";
}

// A volatile sig_atomic_t is the object type a signal handler may write to.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }

} // namespace

int main(int argc, char** argv) {
    // Diagnostic lines of the libraries show on the terminal; standard output stays this tool's own.
    SystemLog::enableStandardError();
    // The app name defaults to the player's own constant; --app-name overrides it.
    std::string socketPath, tcp, keyFile, libraryFolder, appName = FakeDesktopPlayer::appName;
    std::vector<SonavelConnect::SyncSessionType> sessions;
    std::size_t artwork = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as this option's value; a missing value ends the tool with
        // status 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "fake-desktop-player: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else if (arg == "--socket")
            socketPath = value();
        else if (arg == "--tcp")
            tcp = value();
        else if (arg == "--key-file")
            keyFile = value();
        else if (arg == "--app-name")
            appName = value();
        else if (arg == "--library")
            libraryFolder = value();
        else if (arg == "--artwork") {
            // 1ull << 30 is 1073741824 bytes, the 1 GiB ceiling.
            auto n = parseNumber(value(), 1ull << 30);
            if (!n) {
                std::cerr << "fake-desktop-player: --artwork wants a byte count up to 1 GiB\n";
                return 2;
            }
            artwork = static_cast<std::size_t>(*n);
        } else if (arg == "--session") {
            auto type = SonavelConnect::syncSessionTypeFromRawValue(value());
            if (!type) {
                std::cerr << "fake-desktop-player: unknown session type\n";
                return 2;
            }
            sessions.push_back(*type);
        } else {
            std::cerr << "fake-desktop-player: unknown argument " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
    }
    // --socket is the only required option.
    if (socketPath.empty()) {
        usage(std::cerr);
        return 2;
    }

    Noise::DHFunctions::C25519 dh;
    Noise::KeyPair key;
    if (!keyFile.empty()) {
        std::ifstream in(keyFile, std::ios::binary);
        // Reads the whole file; a file that cannot be opened yields no bytes and fails the size
        // check below.
        Foundation::Data secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (secret.size() != 32) {
            std::cerr << "fake-desktop-player: " << keyFile << " does not hold a 32-byte key\n";
            return 1;
        }
        // The public half is derived from the given private key, and a key the DH functions reject
        // stops the tool.
        auto pub = dh.generatePublicKey(secret);
        if (!pub) {
            std::cerr << "fake-desktop-player: bad key\n";
            return 1;
        }
        // The pair is built public key first, then private key.
        key = {*pub, std::move(secret)};
    } else {
        auto generated = dh.generateKeyPair();
        if (!generated) {
            std::cerr << "fake-desktop-player: cannot make a key pair\n";
            return 1;
        }
        key = std::move(*generated);
    }

    FakeDesktopPlayer::FakeDesktopPlayer player(std::move(key));
    player.setArtworkSize(artwork);
    player.setAppName(appName);
    if (!libraryFolder.empty()) {
        std::error_code ec;
        std::vector<std::filesystem::path> files;
        // ec is shared by the iteration and the per-entry calls, and checked once after the loop.
        for (const auto& entry : std::filesystem::directory_iterator(libraryFolder, ec)) {
            if (entry.is_regular_file(ec)) files.push_back(std::filesystem::absolute(entry.path(), ec));
        }
        if (ec) {
            std::cerr << "fake-desktop-player: cannot read " << libraryFolder << ": " << ec.message() << "\n";
            return 1;
        }
        // Sorting fixes the song and playlist order regardless of the order the directory gives.
        std::sort(files.begin(), files.end());
        SonavelConnectModels::LibraryPlaylistDetails playlist{"library", "Library", {}};
        for (const auto& file : files) {
            // The stem drops the folder and the last extension: "/music/Song.mp3" gives "Song",
            // used as both identifier and title.
            const auto id = file.stem().string();
            player.addLibrarySong(id, file.string(), id);
            playlist.songs.push_back({id, id, "", std::nullopt});
        }
        // The playlist is stored under "library", replacing any entry of that name.
        player.editLibrary([&](FakeDesktopPlayer::Library& library) { library.playlists["library"] = playlist; });
    }
    for (auto type : sessions) {
        // Every --session adds a session with the same three fixed items, so repeating the option
        // gives several sessions.
        player.addSession(SonavelConnect::SyncSessionDetails(
            type, {{SonavelConnect::SyncItemType::song, "song-1", "First Song", "An Artist"},
                   {SonavelConnect::SyncItemType::playlist, "playlist-1", "A Playlist", ""},
                   {SonavelConnect::SyncItemType::albumCollection, "collection-1", "A Collection", "Various"}}));
    }
    // The Unix socket is bound first, so a failure there ends the tool before TCP is tried.
    if (auto r = player.server().listenUnix(socketPath); !r) {
        std::cerr << "fake-desktop-player: " << r.error() << "\n";
        return 1;
    }
    if (!tcp.empty()) {
        // Splitting at the last colon keeps IPv6 hosts whole: "::1:8080" gives host "::1" and port
        // 8080.
        const auto colon = tcp.rfind(':');
        if (colon == std::string::npos) {
            std::cerr << "fake-desktop-player: --tcp wants HOST:PORT\n";
            return 2;
        }
        const auto port = parseNumber(tcp.substr(colon + 1), 65535);
        if (!port) {
            std::cerr << "fake-desktop-player: --tcp wants HOST:PORT with a port from 0 to 65535\n";
            return 2;
        }
        if (auto r = player.server().listenTCP(tcp.substr(0, colon), static_cast<std::uint16_t>(*port)); !r) {
            std::cerr << "fake-desktop-player: " << r.error() << "\n";
            return 1;
        }
    }
    // The handlers only set a flag; the wait loop below reads it.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    player.server().start();
    // Printed only after start(), so a script can wait for this line; endl flushes it.
    std::cout << "listening on " << socketPath << std::endl;
    if (!tcp.empty())
        std::cout << "listening on " << tcp.substr(0, tcp.rfind(':')) << ":" << player.server().port() << std::endl;
    while (!stopRequested) pause();
    return 0;
}
