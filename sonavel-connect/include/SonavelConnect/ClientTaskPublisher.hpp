#pragma once
// The publish-and-subscribe form of a request: a cold publisher that opens one connection for
// each subscriber and delivers one value (response head and body, empty when none came) then
// `finished`, or one RequestError. Cancelling a subscription drops the outcome; the
// connection runs to its end. Values arrive on a network thread.

#include <memory>

#include "Foundation/Data.hpp"
#include "Foundation/Publisher.hpp"
#include "SonavelConnect/ClientRequest.hpp"
#include "SonavelConnect/HTTPResponseHead.hpp"
#include "SonavelConnect/RequestError.hpp"

namespace SonavelConnect {

class ConnectClient;

struct ClientTaskOutput {
    HTTPResponseHead head;
    Foundation::Data data;
};

class ClientTaskPublisher {
public:
    using Publisher = Foundation::AnyPublisher<ClientTaskOutput, RequestError>;

    // Holds the client strongly and a copy of the request.
    ClientTaskPublisher(std::shared_ptr<ConnectClient> client, ClientRequest request);

    [[nodiscard]] Foundation::Cancellable subscribe(Publisher::ValueHandler onValue,
                                                    Publisher::CompletionHandler onCompletion = {}) const {
        return deferredTask_.subscribe(std::move(onValue), std::move(onCompletion));
    }
    const Publisher& publisher() const { return deferredTask_; }

private:
    Publisher deferredTask_;
};

} // namespace SonavelConnect
