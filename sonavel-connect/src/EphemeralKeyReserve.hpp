#pragma once
// Ephemeral key pairs made ahead of time, so that making one (a scalar multiplication) is not
// on the way of a connection's first handshake message. Each pair is handed out once and
// then forgotten here: every handshake still gets a fresh pair of its own.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Noise/CryptoFunctions.hpp"
#include "Noise/KeyPair.hpp"

namespace SonavelConnect {

class EphemeralKeyReserve {
public:
    EphemeralKeyReserve(std::shared_ptr<const Noise::DHFunction> dh, std::size_t capacity)
        : dh_(std::move(dh)), capacity_(capacity) {}

    // A pair made ahead, else one made now.
    Noise::Result<Noise::KeyPair> take() {
        {
            std::lock_guard lock(mutex_);
            if (!ready_.empty()) {
                auto pair = std::move(ready_.back());
                ready_.pop_back();
                return pair;
            }
        }
        return dh_->generateKeyPair();
    }

    // Makes one pair for a later handshake, unless the reserve is full. Any thread.
    void refill() {
        {
            std::lock_guard lock(mutex_);
            if (ready_.size() >= capacity_) return;
        }
        auto pair = dh_->generateKeyPair();
        if (!pair) return; // the next handshake makes its own and reports the failure
        std::lock_guard lock(mutex_);
        if (ready_.size() < capacity_) ready_.push_back(std::move(*pair));
    }

    std::size_t ready() const {
        std::lock_guard lock(mutex_);
        return ready_.size();
    }

private:
    std::shared_ptr<const Noise::DHFunction> dh_;
    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<Noise::KeyPair> ready_;
};

} // namespace SonavelConnect
