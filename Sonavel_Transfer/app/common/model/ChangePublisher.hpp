#pragma once
// How every view model says that its state changed. A view model keeps its state behind getters,
// takes commands as methods, and after each change calls sendChange() once; a view subscribes with
// observe(), reads the getters again and redraws (a list view reads which rows changed from the
// view model's own row-level changes). Main thread only, like the view models themselves.

#include <functional>
#include <utility>

#include "Foundation/Cancellable.hpp"
#include "Foundation/PassthroughSubject.hpp"

namespace Sonavel_Transfer {

class ChangePublisher {
public:
    using Publisher = Foundation::AnyPublisher<Foundation::Void, Foundation::Never>;

    // `changed` runs after each change until the returned subscription ends.
    [[nodiscard]] Foundation::Cancellable observe(std::function<void()> changed) const {
        return objectDidChange_.subscribe(std::move(changed));
    }
    Publisher objectDidChange() const { return objectDidChange_.publisher(); }

protected:
    ChangePublisher() = default;
    ~ChangePublisher() = default;
    void sendChange() const { objectDidChange_.send(); }

private:
    Foundation::PassthroughSubject<Foundation::Void> objectDidChange_;
};

} // namespace Sonavel_Transfer
