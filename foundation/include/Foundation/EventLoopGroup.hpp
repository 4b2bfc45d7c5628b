#pragma once
// The network loop group: a few network threads, each running an io_context of its own (an
// event loop). Connections, listeners and timers of the network layers run on strands of one
// loop each, handed out in turn, so one connection never changes thread. A one-thread group is
// a single serial loop (where one thread must own a piece of work, as a run loop does).
//
// Together with MainQueue (the main thread) and ThreadPool (the worker pool) this is the one
// concurrency model of the program: modules take their executors from here or from their
// constructor and make no threads of their own. Every loop thread runs the thread-exit hooks
// (Foundation/ThreadExit.hpp) as it ends.

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace Foundation {

class EventLoopGroup {
public:
    explicit EventLoopGroup(std::size_t threads = 2);
    ~EventLoopGroup(); // stops the loops; safe also on one of their own threads
    EventLoopGroup(const EventLoopGroup&) = delete;
    EventLoopGroup& operator=(const EventLoopGroup&) = delete;

    // The process-wide group that network code uses unless it is given one.
    static std::shared_ptr<EventLoopGroup> shared();

    // A one-thread group whose loop runs work strictly in the order it was handed over, from
    // whatever threads (a serial queue with a thread of its own). The loops of an ordinary
    // group favour throughput instead: work that a loop's own thread posts there may run after
    // work that another thread posted later, which strands (and so connections) never notice.
    static std::shared_ptr<EventLoopGroup> makeSerialLoop();

    std::size_t threadCount() const;
    // The first loop's context.
    boost::asio::io_context& context();
    // The executor of the next loop in turn.
    boost::asio::any_io_executor executor();
    // A new strand on the next loop in turn: one connection's serial executor.
    boost::asio::any_io_executor makeStrand();
    // True on one of this group's threads.
    bool isLoopThread() const;

    // Stops the loops and joins the threads that end within `bound` (the rest are left to the
    // process's end). For the process's exit; the group runs nothing afterwards.
    void stopForExit(std::chrono::milliseconds bound);

private:
    EventLoopGroup(std::size_t threads, int concurrencyHint);

    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Foundation
