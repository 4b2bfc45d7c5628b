#pragma once
// Linux window managers show one title line: a window's subtitle (the phone it sends to, "No
// device selected") follows its title after a dash.

#include <string>
#include <string_view>

namespace Sonavel_Transfer {

inline constexpr std::string_view applicationDisplayName = "Sonavel Transfer";

// "Title — Subtitle", or the title alone when there is no subtitle.
std::string windowTitle(std::string_view title, std::string_view subtitle);

} // namespace Sonavel_Transfer
