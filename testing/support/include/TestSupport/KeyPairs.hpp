#pragma once
// Fresh Curve25519 key pairs for the Noise peers of tests.

#include <gtest/gtest.h>

#include "Noise/CryptoFunctions.hpp"

namespace TestSupport {

// A new random key pair; an empty one (and a test failure) if the generator fails.
inline Noise::KeyPair newKeyPair() {
    auto pair = Noise::DHFunctions::C25519().generateKeyPair();
    if (!pair) {
        ADD_FAILURE() << "key pair generation failed";
        return Noise::KeyPair{};
    }
    return std::move(*pair);
}

} // namespace TestSupport
