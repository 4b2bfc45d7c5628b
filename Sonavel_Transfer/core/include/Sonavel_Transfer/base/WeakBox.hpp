#pragma once
// A holder of one weak reference: the status menu keeps a device this way without keeping it
// alive. (The transfer engine has a holder of the same name for its task groups; this one is
// the application's.)

#include <memory>

namespace Sonavel_Transfer {

template <class T>
class WeakBox {
public:
    explicit WeakBox(const std::shared_ptr<T>& object) : object_(object) {}

    // The object while it lives; null afterwards.
    std::shared_ptr<T> wrappedValue() const { return object_.lock(); }

private:
    std::weak_ptr<T> object_;
};

} // namespace Sonavel_Transfer
