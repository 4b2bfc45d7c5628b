#pragma once
// A DH key pair: for Curve25519 the 32-byte public value and the 32 raw private bytes
// (stored unclamped; X25519 clamps). Made from its two fields without checking that they
// belong together.

#include "Foundation/Data.hpp"

namespace Noise {

struct KeyPair {
    Foundation::Data publicKey;
    Foundation::Data secretKey;

    bool operator==(const KeyPair&) const = default;
};

} // namespace Noise
