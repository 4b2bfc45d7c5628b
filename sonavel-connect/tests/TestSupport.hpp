#pragma once
// Small helpers shared by the SonavelConnect tests.

#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "SonavelConnect/RequestOutcome.hpp"

namespace SonavelConnectTest {

// Waits for a value that another thread delivers; fails the test after a generous time.
template <class T>
class Waiter {
public:
    std::function<void(T)> callback() {
        return [p = promise_](T value) { p->set_value(std::move(value)); };
    }
    std::optional<T> wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        if (future_.wait_for(timeout) != std::future_status::ready) {
            ADD_FAILURE() << "no result in time";
            return std::nullopt;
        }
        return future_.get();
    }

private:
    std::shared_ptr<std::promise<T>> promise_ = std::make_shared<std::promise<T>>();
    std::future<T> future_ = promise_->get_future();
};

inline SonavelConnect::RequestOutcome response(std::uint32_t status, std::optional<std::string> body) {
    SonavelConnect::RequestResponse r;
    r.head = SonavelConnect::HTTPResponseHead{};
    r.head->status = status;
    if (body) r.body = Foundation::Data::fromString(*body);
    return r;
}

} // namespace SonavelConnectTest
