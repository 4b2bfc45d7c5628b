#pragma once
// The rows an item model mirrors while it signals a batch of row changes one by one: a list
// with a movable gap, so that a batch whose removals run back to front and whose insertions run
// front to back (as RowChanges batches do) costs time linear in the list and the batch, where a
// plain vector would move the rows behind each change once per change.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace Sonavel_Transfer::Widgets {

template <class T>
class GapList {
public:
    GapList() = default;
    explicit GapList(std::vector<T> items)
        : items_(std::move(items)), gapBegin_(items_.size()), gapEnd_(items_.size()) {}

    std::size_t size() const { return items_.size() - gap(); }
    bool empty() const { return size() == 0; }
    const T& operator[](std::size_t i) const { return items_[i < gapBegin_ ? i : i + gap()]; }

    void erase(std::size_t first, std::size_t count) {
        moveGapTo(first + count);
        // The erased rows join the gap; they are reset so that they hold nothing.
        for (std::size_t i = first; i < gapBegin_; ++i) items_[i] = T{};
        gapBegin_ = first;
    }

    template <class It>
    void insert(std::size_t at, It begin, It end) {
        const auto count = static_cast<std::size_t>(std::distance(begin, end));
        if (gap() < count) grow(count);
        moveGapTo(at);
        for (; begin != end; ++begin) items_[gapBegin_++] = *begin;
    }

    std::vector<T> toVector() const {
        std::vector<T> out;
        out.reserve(size());
        for (std::size_t i = 0; i < size(); ++i) out.push_back((*this)[i]);
        return out;
    }

private:
    std::size_t gap() const { return gapEnd_ - gapBegin_; }

    void moveGapTo(std::size_t at) {
        if (at < gapBegin_) {
            const auto moved = gapBegin_ - at;
            std::move_backward(items_.begin() + static_cast<std::ptrdiff_t>(at),
                               items_.begin() + static_cast<std::ptrdiff_t>(gapBegin_),
                               items_.begin() + static_cast<std::ptrdiff_t>(gapEnd_));
            gapBegin_ -= moved;
            gapEnd_ -= moved;
        } else if (at > gapBegin_) {
            const auto moved = at - gapBegin_;
            std::move(items_.begin() + static_cast<std::ptrdiff_t>(gapEnd_),
                      items_.begin() + static_cast<std::ptrdiff_t>(gapEnd_ + moved),
                      items_.begin() + static_cast<std::ptrdiff_t>(gapBegin_));
            gapBegin_ += moved;
            gapEnd_ += moved;
        }
    }

    // At least `count` free places, the list at least doubling so that growth stays amortised.
    void grow(std::size_t count) {
        const auto wanted = std::max(count, size() + 8);
        std::vector<T> items;
        items.reserve(size() + wanted);
        for (std::size_t i = 0; i < gapBegin_; ++i) items.push_back(std::move(items_[i]));
        items.resize(gapBegin_ + wanted);
        for (std::size_t i = gapEnd_; i < items_.size(); ++i) items.push_back(std::move(items_[i]));
        items_ = std::move(items);
        gapEnd_ = gapBegin_ + wanted;
    }

    std::vector<T> items_;
    std::size_t gapBegin_ = 0;
    std::size_t gapEnd_ = 0;
};

} // namespace Sonavel_Transfer::Widgets
