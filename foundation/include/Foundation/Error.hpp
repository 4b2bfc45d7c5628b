#pragma once
// A type-erased error ("any Error"): keeps the typed error and gives its NSError view.
//
// A type takes part by offering `Foundation::NSError toNSError(const T&)`, found by
// argument-dependent lookup in the type's own namespace.

#include <concepts>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "Foundation/NSError.hpp"

namespace Foundation {

inline NSError toNSError(const NSError& e) { return e; }

template <class E>
concept ErrorType = requires(const E& e) {
    { toNSError(e) } -> std::convertible_to<NSError>;
};

class Error {
public:
    template <ErrorType E>
    requires(!std::same_as<std::decay_t<E>, Error>) Error(E error)
        : model_(std::make_shared<Model<std::decay_t<E>>>(std::move(error))) {}

    Error(const Error&) = default;
    Error(Error&&) noexcept = default;
    Error& operator=(const Error&) = default;
    Error& operator=(Error&&) noexcept = default;

    NSError nsError() const { return model_->nsError(); }
    std::string localizedDescription() const { return nsError().localizedDescription(); }

    // The typed error when it is an E, else null.
    template <class E>
    const E* as() const {
        if (model_->type() != typeid(E)) return nullptr;
        return &static_cast<const Model<E>*>(model_.get())->value;
    }
    template <class E>
    bool is() const {
        return as<E>() != nullptr;
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual NSError nsError() const = 0;
        virtual const std::type_info& type() const = 0;
    };
    template <class E>
    struct Model final : Concept {
        explicit Model(E v) : value(std::move(v)) {}
        NSError nsError() const override { return toNSError(value); }
        const std::type_info& type() const override { return typeid(E); }
        E value;
    };
    std::shared_ptr<const Concept> model_;
};

// A template, so that checking whether some other error converts to Error never asks whether
// it is an ErrorType again (which would make ErrorType depend on itself).
template <std::same_as<Error> T>
NSError toNSError(const T& e) {
    return e.nsError();
}

} // namespace Foundation
