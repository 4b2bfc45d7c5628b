#pragma once
// The signal that an object has changed, sent after the change.

#include "Foundation/PassthroughSubject.hpp"
#include "Foundation/Publisher.hpp"

namespace SonavelConnect {

struct PublishedObjectPublisher {
    using Publisher = Foundation::AnyPublisher<Foundation::Void, Foundation::Never>;

    // Copies share the subject.
    Foundation::PassthroughSubject<Foundation::Void> passthroughSubject;

    void send() const { passthroughSubject.send(); }
    [[nodiscard]] Foundation::Cancellable subscribe(std::function<void()> onSignal) const {
        return passthroughSubject.subscribe(std::move(onSignal));
    }
    Publisher publisher() const { return passthroughSubject.publisher(); }
};

// An object that signals its changes.
class PublishedObject {
public:
    virtual ~PublishedObject() = default;
    virtual const PublishedObjectPublisher& objectDidChange() const = 0;
};

} // namespace SonavelConnect
