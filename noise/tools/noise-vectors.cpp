// noise-vectors: runs Noise test-vector files (the JSON format of the Noise wiki's "Test
// vectors" page) through both parties of our HandshakeState and transport cipher states.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Noise/HandshakeState.hpp"
#include "SystemLog/SystemLog.hpp"

namespace {

using Foundation::Data;
using nlohmann::json;

// Printed to standard error with exit status 2 when no file is given, and to standard output with
// status 0 for --help or -h.
constexpr const char* kUsage =
    "usage: noise-vectors FILE...\n"
    "\n"
    "Runs every vector of each Noise test-vector JSON file ({\"vectors\": [...]}) through an\n"
    "initiator and a responder: each handshake message is written by one side, compared with the\n"
    "vector's ciphertext and read by the other, whose payload is compared too; then the transport\n"
    "messages are checked the same way with the split cipher states. Vectors whose protocol\n"
    "name is not supported here (or that use pre-shared keys) are skipped and counted.\n"
    "The last line is \"N passed, M failed\"; the exit status is 0 only when nothing failed.\n";

// Two hex digits make one byte, in either case, so "0aFf" becomes {0x0A, 0xFF}. A non-string, an
// odd length or any other character gives nullopt rather than a partial result.
std::optional<Data> hexBytes(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string text = value.get<std::string>();
    // An odd length must be refused here because the loop reads text[i + 1] for every even i.
    if (text.size() % 2 != 0) return std::nullopt;
    Data out;
    out.reserve(text.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Shift binds tighter than |, so 'F','f' gives 15 << 4 | 15 = 0xFF.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

// Kept in a std::optional so that several member reads can record a problem and the caller checks
// once at the end.
struct Failure {
    std::string reason;
};

// Reads an optional hex member; a present but malformed member is a failure.
std::optional<Data> member(const json& vector, const char* name, std::optional<Failure>& failure) {
    // An absent or null member is not an error and leaves `failure` untouched. A malformed one
    // overwrites `failure`, so when several are malformed the reason names the last of them.
    if (!vector.contains(name) || vector[name].is_null()) return std::nullopt;
    auto bytes = hexBytes(vector[name]);
    if (!bytes) failure = Failure{std::string("malformed member ") + name};
    return bytes;
}

// Only the secret is taken from the vector; the public half is derived from it with Curve25519. A
// secret that was absent or malformed yields nullopt without setting a new failure, because member
// already recorded it.
std::optional<Noise::KeyPair> keyPair(const std::optional<Data>& secret, std::optional<Failure>& failure) {
    if (!secret) return std::nullopt;
    auto pub = Noise::DHFunctions::C25519().generatePublicKey(*secret);
    if (!pub) {
        failure = Failure{"bad private key: " + pub.error().description()};
        return std::nullopt;
    }
    return Noise::KeyPair{*pub, *secret};
}

// In these one-way patterns every message, transport ones included, goes from initiator to
// responder.
bool isOneWay(Noise::HandshakePattern p) {
    return p == Noise::HandshakePattern::N || p == Noise::HandshakePattern::K || p == Noise::HandshakePattern::X;
}

enum class Outcome { passed, failed, skipped };

// Returns passed, failed or skipped, and sets `reason` only on failure. Vectors with pre-shared
// keys, and protocol names that NoiseProtocol::named rejects, are skipped before any member is
// parsed.
Outcome runVector(const json& vector, std::string& reason) {
    if (!vector.is_object() || !vector.contains("protocol_name") || !vector["protocol_name"].is_string()) {
        reason = "no protocol_name";
        return Outcome::failed;
    }
    const std::string name = vector["protocol_name"].get<std::string>();
    for (const char* psks : {"init_psks", "resp_psks"}) {
        if (vector.contains(psks) && vector[psks].is_array() && !vector[psks].empty()) return Outcome::skipped;
    }
    auto protocol = Noise::NoiseProtocol::named(name);
    if (!protocol) return Outcome::skipped;

    // Every member is read before `failure` is checked, so one malformed field fails the vector
    // and no handshake is built from partial data.
    std::optional<Failure> failure;
    const Data initPrologue = member(vector, "init_prologue", failure).value_or(Data{});
    const Data respPrologue = member(vector, "resp_prologue", failure).value_or(Data{});
    auto initStatic = keyPair(member(vector, "init_static", failure), failure);
    auto initEphemeral = keyPair(member(vector, "init_ephemeral", failure), failure);
    auto initRemoteStatic = member(vector, "init_remote_static", failure);
    auto respStatic = keyPair(member(vector, "resp_static", failure), failure);
    auto respEphemeral = keyPair(member(vector, "resp_ephemeral", failure), failure);
    auto respRemoteStatic = member(vector, "resp_remote_static", failure);
    auto expectedHash = member(vector, "handshake_hash", failure);
    if (failure) {
        reason = failure->reason;
        return Outcome::failed;
    }
    if (!vector.contains("messages") || !vector["messages"].is_array()) {
        reason = "no messages";
        return Outcome::failed;
    }

    // The fixed ephemeral keys from the vector are handed to each side so that the bytes it writes
    // can match the vector's ciphertext. Remote statics are passed as raw public-key bytes.
    auto init = Noise::HandshakeState::make(*protocol, true, initPrologue, std::move(initStatic),
                                            std::move(initEphemeral), initRemoteStatic);
    if (!init) {
        reason = "initiator: " + init.error().description();
        return Outcome::failed;
    }
    auto resp = Noise::HandshakeState::make(*protocol, false, respPrologue, std::move(respStatic),
                                            std::move(respEphemeral), respRemoteStatic);
    if (!resp) {
        reason = "responder: " + resp.error().description();
        return Outcome::failed;
    }

    // While initCiphers is empty the loop is in the handshake phase. Both pairs are set together
    // on the message that completes the handshake.
    std::optional<std::pair<Noise::CipherState, Noise::CipherState>> initCiphers, respCiphers;
    const bool oneWay = isOneWay(protocol->handshake);
    std::size_t index = 0;
    for (const json& message : vector["messages"]) {
        const std::string at = "message " + std::to_string(index);
        auto payload = message.contains("payload") ? hexBytes(message["payload"]) : std::nullopt;
        auto ciphertext = message.contains("ciphertext") ? hexBytes(message["ciphertext"]) : std::nullopt;
        if (!payload || !ciphertext) {
            reason = at + ": malformed payload or ciphertext";
            return Outcome::failed;
        }
        // This only matters in the transport phase. For example, at index 3 of a two-way pattern,
        // 3 % 2 is 1, so the responder sends.
        const bool fromInitiator = oneWay || index % 2 == 0;
        if (!initCiphers) {
            // Handshake phase: the sides alternate, the initiator first.
            auto& sender = index % 2 == 0 ? *init : *resp;
            auto& receiver = index % 2 == 0 ? *resp : *init;
            // The write runs before the read, and both run before any comparison. A failing read
            // is therefore reported ahead of a ciphertext mismatch.
            auto written = sender.writeMessage(*payload);
            if (!written) {
                reason = at + ": write failed: " + written.error().description();
                return Outcome::failed;
            }
            // The receiver reads the vector's ciphertext, not the bytes just written; the two are
            // compared afterwards.
            auto read = receiver.readMessage(*ciphertext);
            if (!read) {
                reason = at + ": read failed: " + read.error().description();
                return Outcome::failed;
            }
            // Each result is a variant whose alternatives all carry `bytes`, so the message bytes
            // are taken whether or not the handshake finished.
            const Data& sent = std::visit([](auto& r) -> const Data& { return r.bytes; }, *written);
            const Data& received = std::visit([](auto& r) -> const Data& { return r.bytes; }, *read);
            if (sent != *ciphertext) {
                reason = at + ": ciphertext differs";
                return Outcome::failed;
            }
            if (received != *payload) {
                reason = at + ": payload differs";
                return Outcome::failed;
            }
            const bool sentDone = std::holds_alternative<Noise::HandshakeState::HandshakeComplete>(*written);
            const bool readDone = std::holds_alternative<Noise::HandshakeState::HandshakeComplete>(*read);
            // Both sides must see the handshake end on the same message. Otherwise one side would
            // be left holding cipher states while the other is still mid-handshake.
            if (sentDone != readDone) {
                reason = at + ": the sides disagree on the end of the handshake";
                return Outcome::failed;
            }
            if (sentDone) {
                // The hashes are checked only at completion. The vector's handshake_hash is
                // optional and compared only when present.
                if (init->handshakeHash() != resp->handshakeHash()) {
                    reason = "handshake hashes differ";
                    return Outcome::failed;
                }
                if (expectedHash && *expectedHash != init->handshakeHash()) {
                    reason = "handshake hash differs from the vector";
                    return Outcome::failed;
                }
                // At an even index the initiator wrote the final message, so its split comes from
                // `written` and the responder's from `read`; at odd indices the roles swap. Both
                // pairs are stored as (c1, c2), so `first` is c1 on each side.
                if (index % 2 == 0) {
                    auto& w = std::get<Noise::HandshakeState::HandshakeComplete>(*written);
                    auto& r = std::get<Noise::HandshakeState::HandshakeComplete>(*read);
                    initCiphers.emplace(std::move(w.c1), std::move(w.c2));
                    respCiphers.emplace(std::move(r.c1), std::move(r.c2));
                } else {
                    auto& w = std::get<Noise::HandshakeState::HandshakeComplete>(*written);
                    auto& r = std::get<Noise::HandshakeState::HandshakeComplete>(*read);
                    respCiphers.emplace(std::move(w.c1), std::move(w.c2));
                    initCiphers.emplace(std::move(r.c1), std::move(r.c2));
                }
            }
        } else {
            // Transport phase: c1 carries initiator-to-responder messages, c2 the others.
            auto& sending = fromInitiator ? initCiphers->first : respCiphers->second;
            // Each direction uses the same cipher on both ends: initiator to responder seals with
            // the initiator's c1 and opens with the responder's c1, and the reverse direction uses
            // c2 on both ends.
            auto& receiving = fromInitiator ? respCiphers->first : initCiphers->second;
            // Associated data is empty. Each call advances the cipher state's nonce as Noise
            // requires, so transport messages must be checked in vector order.
            auto sealed = sending.encryptWithAd(*payload, {});
            if (!sealed) {
                reason = at + ": encrypt failed: " + sealed.error().description();
                return Outcome::failed;
            }
            if (*sealed != *ciphertext) {
                reason = at + ": transport ciphertext differs";
                return Outcome::failed;
            }
            auto opened = receiving.decryptWithAd(*ciphertext, {});
            if (!opened) {
                reason = at + ": decrypt failed: " + opened.error().description();
                return Outcome::failed;
            }
            if (*opened != *payload) {
                reason = at + ": transport payload differs";
                return Outcome::failed;
            }
        }
        ++index;
    }
    // A vector whose messages run out before completion fails, and so does one with an empty
    // messages array.
    if (!initCiphers) {
        reason = "the handshake did not complete";
        return Outcome::failed;
    }
    return Outcome::passed;
}

} // namespace

int main(int argc, char** argv) {
    // Diagnostic lines of the libraries show on the terminal; standard output stays this tool's own.
    SystemLog::enableStandardError();
    // With no arguments the usage text goes to standard error and the exit status is 2.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Help is looked for in every argument before any file is opened, so "-h" anywhere wins.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // Counts cover all files together. A file that cannot be opened or parsed adds one failure and
    // the remaining files still run.
    std::size_t passed = 0, failed = 0, skipped = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::printf("FAIL %s: cannot open the file\n", path.c_str());
            ++failed;
            continue;
        }
        // With exceptions off, malformed JSON yields a discarded value instead of throwing, so the
        // is_discarded check below catches it.
        json document = json::parse(in, nullptr, false);
        if (document.is_discarded() || !document.is_object() || !document.contains("vectors") ||
            !document["vectors"].is_array()) {
            std::printf("FAIL %s: not a test-vector file\n", path.c_str());
            ++failed;
            continue;
        }
        std::size_t index = 0;
        for (const json& vector : document["vectors"]) {
            std::string reason;
            switch (runVector(vector, reason)) {
            case Outcome::passed: ++passed; break;
            case Outcome::skipped: ++skipped; break;
            case Outcome::failed: {
                ++failed;
                // A failed vector is named by its protocol_name, or by "#" plus its position
                // within its own file when it has none.
                std::string name =
                    vector.is_object() && vector.contains("protocol_name") && vector["protocol_name"].is_string()
                        ? vector["protocol_name"].get<std::string>()
                        : "#" + std::to_string(index);
                std::printf("FAIL %s: %s\n", name.c_str(), reason.c_str());
                break;
            }
            }
            ++index;
        }
    }
    // The skipped line is printed only when something was skipped, so the summary line is always
    // last. The exit status is 1 if any file or vector failed.
    if (skipped > 0) std::printf("%zu skipped (unsupported)\n", skipped);
    std::printf("%zu passed, %zu failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
