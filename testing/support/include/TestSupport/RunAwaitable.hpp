#pragma once
// Runs one coroutine on a test's io_context until it finishes (or a generous time-out).

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace TestSupport {

template <class T>
T runAwaitable(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out = std::move(value);
        io.stop();
    });
    io.run_for(std::chrono::seconds(60));
    io.restart();
    EXPECT_TRUE(out.has_value()) << "timed out";
    return std::move(*out);
}

} // namespace TestSupport
