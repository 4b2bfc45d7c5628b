/*
 * Copies a title into menu text, doubling each ampersand so "A&B" becomes "A&&B".
 */
#include "common/model/MenuTexts.hpp"

namespace Sonavel_Transfer {

std::string menuItemText(std::string_view title) {
    std::string text;
    text.reserve(title.size());
    for (const char c : title) {
        if (c == '&') text += '&';
        text += c;
    }
    return text;
}

} // namespace Sonavel_Transfer
