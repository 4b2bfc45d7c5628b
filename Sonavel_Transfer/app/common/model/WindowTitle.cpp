/*
 * Joins title and subtitle with an em dash; an empty subtitle leaves the title unchanged.
 */
#include "common/model/WindowTitle.hpp"

namespace Sonavel_Transfer {

std::string windowTitle(std::string_view title, std::string_view subtitle) {
    std::string text(title);
    if (!subtitle.empty()) {
        text += " \u2014 ";
        text += subtitle;
    }
    return text;
}

} // namespace Sonavel_Transfer
