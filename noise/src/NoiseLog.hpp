#pragma once
// The loggers of the Noise modules: the state machines (Noise) and the framed channel
// (NoiseChannel) log under a subsystem each.

#include "SystemLog/SystemLog.hpp"

namespace Noise::Log {

inline constexpr SystemLog::Logger cryptoFunctions{"co.quillstream.Noise", "CryptoFunctions"};

} // namespace Noise::Log

namespace NoiseChannel::Log {

// Every line the handler logs reports a failure that closes its channel.
inline constexpr SystemLog::Logger noiseHandler{"co.quillstream.NoiseChannel", "NoiseHandler"};

} // namespace NoiseChannel::Log
