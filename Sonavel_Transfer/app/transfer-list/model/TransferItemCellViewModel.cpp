/*
 * Maps an engine task's status onto one of four row states and their marks, trims texts by Unicode
 * white space, and binds a cell to a task. show() copies the task's present values, then
 * configure() subscribes to its title, subtitle and status publishers; each value is trimmed or
 * mapped before it reaches the queue current at configure(), where it is stored and a change is
 * sent.
 */
#include "transfer-list/model/TransferItemCellViewModel.hpp"

#include <cstdint>
#include <optional>

#include "Foundation/MainQueue.hpp"

namespace Sonavel_Transfer {

namespace {

// Code points of the Unicode White_Space property; zero-width characters such as U+200B are not
// among them, so trimming keeps them.
bool isSpaceOrLineBreak(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `at` and its length; nullopt for a byte that starts none.
std::optional<std::pair<char32_t, std::size_t>> decodeAt(std::string_view s, std::size_t at) {
    const auto b = static_cast<std::uint8_t>(s[at]);
    // The lead byte fixes the length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three, 11110xxx four;
    // any other lead byte gives 0, and so does a sequence running past the end.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > s.size()) return std::nullopt;
    // The lead byte keeps 7 - length payload bits; e.g. E2 80 80: length 3, c = 0xE2 & 0x0F = 0x2,
    // then 0x2<<6 = 0x80, then 0x80<<6 = 0x2000, an en quad, which is trimmed.
    char32_t c = length == 1 ? b : (b & (0x7F >> length));
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<std::uint8_t>(s[at + i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (next & 0x3F);
    }
    return std::pair{c, length};
}

} // namespace

TransferItemCellViewModel::State TransferItemCellViewModel::state(SonavelConnect::TransferTask::Status status) {
    using Status = SonavelConnect::TransferTask::Status;
    switch (status) {
    case Status::pending:
    case Status::preparing:
    case Status::awaitingTransfer: return State::waiting;
    case Status::awaitingSchedule:
    case Status::scheduling:
    case Status::transferring: return State::inProgress;
    case Status::success:
    case Status::skipped: return State::complete;
    case Status::failure: return State::error;
    }
    // Reached only for a value outside the listed statuses; such a task is shown as waiting.
    return State::waiting;
}

TransferItemCellViewModel::Marks TransferItemCellViewModel::marks(State state) {
    switch (state) {
    case State::waiting:
    case State::inProgress: return {.progressShown = true, .progressAnimating = true};
    case State::error: return {.errorButtonShown = true};
    case State::complete: return {.checkMarkShown = true};
    }
    return {};
}

std::string TransferItemCellViewModel::trimmed(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto c = decodeAt(text, begin);
        // A byte that starts no valid code point stops the scan, so malformed text is kept from
        // there on.
        if (!c || !isSpaceOrLineBreak(c->first)) break;
        begin += c->second;
    }
    // From the end: step back over continuation bytes to the start of the last code point.
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        const auto c = decodeAt(text, start);
        // Stops unless the stepped-back bytes form exactly one valid code point ending at end,
        // e.g. at a stray continuation byte.
        if (!c || start + c->second != end || !isSpaceOrLineBreak(c->first)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

void TransferItemCellViewModel::configure(const std::shared_ptr<SonavelConnect::TransferTask>& task) {
    task_ = task;
    // weak_from_this needs the cell to be owned by a shared_ptr; capturing it weakly lets a
    // destroyed cell ignore late values.
    std::weak_ptr<TransferItemCellViewModel> weak = weak_from_this();
    auto main = Foundation::MainQueue::current();
    titleCancellation_ = task->titlePublisher()
                             .map(&TransferItemCellViewModel::trimmed)
                             .receiveOn(main)
                             .subscribe([weak](const std::string& title) {
                                 if (auto self = weak.lock()) {
                                     self->title_ = title;
                                     self->sendChange();
                                 }
                             });
    subtitleCancellation_ = task->subtitlePublisher()
                                .map(&TransferItemCellViewModel::trimmed)
                                .receiveOn(main)
                                .subscribe([weak](const std::string& subtitle) {
                                    if (auto self = weak.lock()) {
                                        self->subtitle_ = subtitle;
                                        self->sendChange();
                                    }
                                });
    statusCancellation_ =
        task->statusPublisher()
            .map([](SonavelConnect::TransferTask::Status s) { return TransferItemCellViewModel::state(s); })
            .receiveOn(main)
            .subscribe([weak](const State& state) {
                // Through setState, so every status value, a repeat included, sends a change.
                if (auto self = weak.lock()) self->setState(state);
            });
}

void TransferItemCellViewModel::show(const std::shared_ptr<SonavelConnect::TransferTask>& task) {
    title_ = trimmed(task->title());
    subtitle_ = trimmed(task->subtitle());
    state_ = state(task->status());
    configure(task);
}

void TransferItemCellViewModel::setState(State state) {
    state_ = state;
    sendChange();
}

void TransferItemCellViewModel::handleClickErrorButton() {
    if (handleSelectErrorButton_) handleSelectErrorButton_();
}

} // namespace Sonavel_Transfer
