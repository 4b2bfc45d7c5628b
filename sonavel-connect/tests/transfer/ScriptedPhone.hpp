/*
 * Serves the device protocol from a Noise server on a loopback port the OS picks, and answers each
 * request through answer(), which several connections may be in at once. The test scripts the
 * phone first with have(), fail() and holdUntil(), then reads back count(), maxInFlight() and
 * uploads(). One mutex guards all of this state, because handlers and the test thread touch it
 * together. answer() counts a request and its concurrency before deciding anything, so held,
 * failed and unknown paths are all recorded. A condition variable wakes held requests when another
 * arrives or when the phone is destroyed.
 */
#pragma once
// A phone for the engine tests: the device protocol over Noise on a loopback port, with the
// answers, faults and hold-ups each test scripts, and a record of what arrived (whole upload
// bodies included, with the number of requests of each path in flight at once).

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "FakeDesktopPlayer/NoiseTestServer.hpp"
#include "Foundation/JSON.hpp"
#include "Foundation/URL.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnectModels/DeviceInfo.hpp"
#include "SonavelConnectModels/JWT.hpp"
#include "SonavelConnectModels/SongContent.hpp"
#include "SonavelConnectModels/TokenRequest.hpp"

namespace SonavelConnect::ConnectFixtures {

class ScriptedPhone {
public:
    // One request to /v0/transfer as it was received, whether it was failed or not: the two
    // headers as sent and the whole body.
    struct Upload {
        std::string contentType;
        std::string authorization;
        std::string body;
    };

    // Listening on port 0 gives each phone its own free port. ready_ records whether listening
    // succeeded, so tests check ready() before using the phone.
    ScriptedPhone() {
        auto key = Noise::DHFunctions::C25519().generateKeyPair();
        server_ = std::make_unique<FakeDesktopPlayer::NoiseTestServer>(
            *key,
            FakeDesktopPlayer::httpHandler([this](const FakeDesktopPlayer::SimpleRequest& r) { return answer(r); }),
            12);
        ready_ = static_cast<bool>(server_->listenTCP("127.0.0.1", 0));
        server_->start();
    }
    // released_ lets every request still waiting in answer() go at once instead of waiting out its
    // three seconds. It is set under the mutex so that a waiter cannot check the predicate and
    // then miss the wake-up.
    ~ScriptedPhone() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        server_->stop();
    }

    bool ready() const { return ready_; }
    std::uint16_t port() const { return server_->port(); }

    // A client of this phone over loopback Noise, with a key of its own.
    std::shared_ptr<ConnectClient> newClient() const {
        auto key = Noise::DHFunctions::C25519().generateKeyPair();
        return std::make_shared<ConnectClient>(std::make_shared<TCPTransport>("127.0.0.1", port()), *key);
    }

    // ---- Script ----
    void have(const std::string& songId) {
        std::lock_guard lock(mutex_);
        stored_.insert(songId);
    }
    // The next `times` requests to `path` get 503 with body "{}", but they are still counted and,
    // for uploads, recorded. Calling again replaces the remaining count rather than adding to it.
    void fail(const std::string& path, int times) {
        std::lock_guard lock(mutex_);
        failures_[path] = times;
    }
    // Holds requests of `path` until `count` of them are in flight at once (or a few seconds pass).
    void holdUntil(const std::string& path, int count) {
        std::lock_guard lock(mutex_);
        // A request counts itself: with count 2 the first request waits, the second finds 2 in
        // flight, and both go on.
        hold_[path] = count;
    }

    // ---- Record ----
    int count(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = counts_.find(path);
        return it == counts_.end() ? 0 : it->second;
    }
    int maxInFlight(const std::string& path) const {
        std::lock_guard lock(mutex_);
        auto it = maxInFlight_.find(path);
        return it == maxInFlight_.end() ? 0 : it->second;
    }
    std::vector<Upload> uploads() const {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

private:
    // "/v0/exists?song_ids=a" gives "/v0/exists". A target without '?' is returned whole, because
    // find gives npos and substr then takes the rest.
    static std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }
    // Items without '=' are skipped, a later repeat of a key overwrites the earlier one, and a
    // name or value that fails to decode becomes empty.
    static std::map<std::string, std::string> queryOf(const std::string& target) {
        std::map<std::string, std::string> items;
        const auto q = target.find('?');
        if (q == std::string::npos) return items;
        const std::string query = target.substr(q + 1);
        std::size_t start = 0;
        while (start < query.size()) {
            // The last item has no '&' after it, so npos is clamped to the end of the query.
            const auto end = std::min(query.find('&', start), query.size());
            const auto item = query.substr(start, end - start);
            const auto eq = item.find('=');
            if (eq != std::string::npos) {
                items[Foundation::percentDecode(item.substr(0, eq)).value_or("")] =
                    Foundation::percentDecode(item.substr(eq + 1)).value_or("");
            }
            start = end + 1;
        }
        return items;
    }

    FakeDesktopPlayer::SimpleResponse json(const std::string& text) {
        FakeDesktopPlayer::SimpleResponse r;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = text;
        return r;
    }

    FakeDesktopPlayer::SimpleResponse answer(const FakeDesktopPlayer::SimpleRequest& request) {
        namespace M = SonavelConnectModels;
        const auto path = pathOf(request.target);
        // The lock is held for the whole answer, so handlers run one at a time except while one
        // waits in wait_for, which releases it. That wait is how several requests can be in flight
        // together.
        std::unique_lock lock(mutex_);
        ++counts_[path];
        const int now = ++inFlight_[path];
        maxInFlight_[path] = std::max(maxInFlight_[path], now);
        // Wakes requests held on any path so they recheck their own in-flight count.
        changed_.notify_all();
        if (auto h = hold_.find(path); h != hold_.end()) {
            // A timeout is not an error: after three seconds the request simply goes on.
            changed_.wait_for(lock, std::chrono::seconds(3), [&] { return released_ || inFlight_[path] >= h->second; });
        }
        // Leave is declared after the lock, so at each return its destructor runs first and lowers
        // the in-flight count while the mutex is still held.
        struct Leave {
            ScriptedPhone* phone;
            std::string path;
            ~Leave() { --phone->inFlight_[path]; }
        } leave{this, path};
        if (path == "/v0/transfer") {
            // Recorded before the failure check, so an upload answered with a scripted 503 still
            // appears in uploads().
            uploads_.push_back(Upload{request.header("Content-Type"), request.header("Authorization"), request.body});
        }
        // Each failed answer uses up one scripted failure; once the count reaches zero, the path
        // answers normally again.
        if (auto f = failures_.find(path); f != failures_.end() && f->second > 0) {
            --f->second;
            FakeDesktopPlayer::SimpleResponse r;
            r.status = 503;
            r.body = "{}";
            return r;
        }
        if (path == "/v0/info") {
            M::DeviceInfo info;
            info.name = "Scripted Phone";
            info.appName = "co.quillstream.sonavel-ios";
            info.supportedFileExtensions = {"mp3", "flac", "wav"};
            info.availableDiskSpace = 123456789;
            return json(*Foundation::JSONEncoder().encodeToString(info));
        }
        if (path == "/v0/token") {
            M::JWTClaims claims;
            // The token is valid for an hour from now, carries only the transfer scope and is
            // signed with a fixed test key.
            claims.expiry = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
            claims.scopes = {M::TokenScope::transfer};
            auto token = M::encodeJWT(claims, Foundation::Data::fromString("scripted-phone-key"));
            return json(*Foundation::JSONEncoder().encodeToString(M::TokenResponse{*token}));
        }
        if (path == "/v0/exists") {
            M::ExistsResponse r;
            // Example: song_ids=a,b with only "a" stored gives a matched entry "phone-a" for a and
            // puts b in missingSongs. An absent or empty parameter gives an empty response.
            const auto items = queryOf(request.target);
            std::string ids = items.count("song_ids") ? items.at("song_ids") : "";
            std::size_t start = 0;
            while (start <= ids.size() && !ids.empty()) {
                const auto end = std::min(ids.find(',', start), ids.size());
                const auto id = ids.substr(start, end - start);
                if (stored_.contains(id))
                    r.matchedContent[id] = M::MatchedContent{"phone-" + id};
                else
                    r.missingSongs.insert(id);
                start = end + 1;
            }
            return json(*Foundation::JSONEncoder().encodeToString(r));
        }
        // Uploads that are not failed get an empty JSON object.
        if (path == "/v0/transfer") return json("{}");
        // Any other path gets status 404 and nothing else set here.
        FakeDesktopPlayer::SimpleResponse r;
        r.status = 404;
        return r;
    }

    std::unique_ptr<FakeDesktopPlayer::NoiseTestServer> server_;
    bool ready_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::set<std::string> stored_;
    // failures_ holds the failures left per path, hold_ the in-flight target per path, counts_
    // every request seen, inFlight_ those currently inside answer(), and maxInFlight_ the highest
    // inFlight_ reached.
    std::map<std::string, int> failures_, hold_, counts_, inFlight_, maxInFlight_;
    std::vector<Upload> uploads_;
};

} // namespace SonavelConnect::ConnectFixtures
