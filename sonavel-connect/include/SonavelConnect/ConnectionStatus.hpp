/*
 * Three reachability states of a phone, each with its lowercase name as text.
 */
#pragma once
// Whether a phone answers: connecting, connected, disconnected.

#include <string>

namespace SonavelConnect {

enum class ConnectionStatus { connecting, connected, disconnected };

inline std::string toString(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::connecting: return "connecting";
    case ConnectionStatus::connected: return "connected";
    case ConnectionStatus::disconnected: return "disconnected";
    }
    // A value outside the three cases reads as disconnected.
    return "disconnected";
}

} // namespace SonavelConnect
