#pragma once
// A DH key pair: for Curve25519 the 32-byte public value and the 32 raw private bytes
// (stored unclamped; X25519 clamps). Made from its two fields without checking that they
// belong together. Move-only, as its secret is: a holder that serves many connections shares
// one pair (std::shared_ptr<const KeyPair>) instead of copying it.

#include <memory>

#include "Foundation/Data.hpp"
#include "Noise/SecretBytes.hpp"

namespace Noise {

struct KeyPair {
    Foundation::Data publicKey;
    SecretBytes secretKey;

    // An explicit copy, secret included.
    KeyPair clone() const { return KeyPair{publicKey, secretKey.clone()}; }
    bool operator==(const KeyPair&) const = default;
};

using SharedKeyPair = std::shared_ptr<const KeyPair>;

} // namespace Noise
