#pragma once
// A main queue on an Asio io_context, for command-line programs and test tools.
//
// The program's main thread calls run(); work and timers run there until stop(). The
// io_context may be the queue's own or one the program already has; in the latter case
// the program must run it on exactly one thread (that thread is the main thread).
//
//     auto main = std::make_shared<Foundation::AsioMainQueue>();
//     Foundation::MainQueue::setCurrent(main);
//     main->post([&] { ... start work ...; later main->stop(); });
//     main->run();

#include <memory>

#include "Foundation/MainQueue.hpp"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace Foundation {

class AsioMainQueue final : public MainQueue {
public:
    // With an io_context of its own.
    AsioMainQueue();
    // On the program's io_context, which must outlive this queue.
    explicit AsioMainQueue(boost::asio::io_context& context);
    ~AsioMainQueue() override;

    void post(Work work) override;
    bool isMainThread() const override;

    // Runs the loop on the calling thread until stop() (work and timers keep it alive even
    // when nothing is pending). Returns after stop(); may be called again after that.
    void run();
    // Makes run() return after the work item in progress. Thread-safe.
    void stop();

    boost::asio::io_context& context();

protected:
    Cancellable startTimer(Duration delay, Duration interval, Work fire) override;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace Foundation
