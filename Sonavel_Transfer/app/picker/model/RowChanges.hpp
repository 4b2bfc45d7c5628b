#pragma once
// Row-level changes of a list, as a view model hands them to its item model: rows inserted,
// rows removed, rows whose content changed. A batch is applied in order, each change to the
// list as the changes before it left it, so an item model can signal each one in turn and
// never needs to reset.
//
// appendListChanges works out the changes that turn one list of unique keys into another in
// time linear in both lists: keys keep their place where they can, keys that left are removed
// (back to front, in contiguous runs) and new keys are inserted (front to back, in runs). A key
// that moved is removed and inserted again.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

namespace Sonavel_Transfer {

template <class Key>
struct RowChange {
    enum class Kind { insert, remove, update };

    Kind kind = Kind::update;
    // The first row concerned, in the list as the earlier changes of the batch left it.
    int first = 0;
    // How many rows are removed or updated; for an insertion, inserted.size().
    int count = 0;
    // The keys of the inserted rows, in order (insertions only).
    std::vector<Key> inserted;

    bool operator==(const RowChange&) const = default;
};

template <class Key>
using RowChangeBatch = std::vector<RowChange<Key>>;

// Appends to `out` the removals and insertions that turn `before` into `after` (each without
// duplicate keys), with every row number shifted by `offset` (the rows in front of this list).
template <class Key, class Hash = std::hash<Key>>
void appendListChanges(RowChangeBatch<Key>& out, const std::vector<Key>& before, const std::vector<Key>& after,
                       int offset = 0) {
    std::unordered_map<Key, std::size_t, Hash> position;
    position.reserve(after.size());
    for (std::size_t i = 0; i < after.size(); ++i) position.emplace(after[i], i);

    // Keys that stay: listed in both, in increasing order of their new place (a greedy pass,
    // so a key that moved against the others is removed and inserted again).
    std::vector<char> keepBefore(before.size(), 0);
    std::vector<char> keptAfter(after.size(), 0);
    std::size_t next = 0;
    bool any = false;
    for (std::size_t i = 0; i < before.size(); ++i) {
        auto found = position.find(before[i]);
        if (found == position.end()) continue;
        if (any && found->second < next) continue;
        keepBefore[i] = 1;
        keptAfter[found->second] = 1;
        next = found->second + 1;
        any = true;
    }

    // Removals, back to front so that the rows in front keep their numbers.
    for (std::size_t end = before.size(); end > 0;) {
        if (keepBefore[end - 1]) {
            --end;
            continue;
        }
        std::size_t begin = end;
        while (begin > 0 && !keepBefore[begin - 1]) --begin;
        RowChange<Key> change;
        change.kind = RowChange<Key>::Kind::remove;
        change.first = offset + static_cast<int>(begin);
        change.count = static_cast<int>(end - begin);
        out.push_back(std::move(change));
        end = begin;
    }

    // Insertions, front to back.
    int row = offset;
    for (std::size_t j = 0; j < after.size();) {
        if (keptAfter[j]) {
            ++row;
            ++j;
            continue;
        }
        RowChange<Key> change;
        change.kind = RowChange<Key>::Kind::insert;
        change.first = row;
        while (j < after.size() && !keptAfter[j]) change.inserted.push_back(after[j++]);
        change.count = static_cast<int>(change.inserted.size());
        row += change.count;
        out.push_back(std::move(change));
    }
}

// Appends one update per run of consecutive rows among `rows` (row numbers of the final list,
// in any order; sorted here).
template <class Key>
void appendUpdates(RowChangeBatch<Key>& out, std::vector<int> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (std::size_t i = 0; i < rows.size();) {
        std::size_t j = i + 1;
        while (j < rows.size() && rows[j] == rows[j - 1] + 1) ++j;
        RowChange<Key> change;
        change.kind = RowChange<Key>::Kind::update;
        change.first = rows[i];
        change.count = static_cast<int>(j - i);
        out.push_back(std::move(change));
        i = j;
    }
}

// Applies a batch to a plain list of rows made from the keys (what an item model mirrors; tests
// check a batch with it). Row numbers out of range are a fault of the batch: such a change is
// skipped.
template <class Row, class Key>
void applyRowChanges(std::vector<Row>& rows, const RowChangeBatch<Key>& changes) {
    for (const auto& change : changes) {
        const auto first = static_cast<std::size_t>(std::max(change.first, 0));
        switch (change.kind) {
        case RowChange<Key>::Kind::insert:
            if (first > rows.size()) continue;
            rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(first), change.inserted.begin(),
                        change.inserted.end());
            break;
        case RowChange<Key>::Kind::remove:
            if (first + static_cast<std::size_t>(change.count) > rows.size()) continue;
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(first),
                       rows.begin() + static_cast<std::ptrdiff_t>(first) + change.count);
            break;
        case RowChange<Key>::Kind::update: break;
        }
    }
}

} // namespace Sonavel_Transfer
