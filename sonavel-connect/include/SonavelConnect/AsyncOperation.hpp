#pragma once
// The transfer engine's asynchronous operation: asynchronous work that holds a slot of an
// OperationQueue until it completes. The type is Foundation's; it carries this module's name
// too, since the engine's queues are built around it.

#include <functional>
#include <memory>

#include "Foundation/OperationQueue.hpp"

namespace SonavelConnect {

using AsyncOperation = Foundation::AsyncOperation;

// Runs `work` inside one AsyncOperation on `queue`. `work` gets a `reply`: calling it hands the
// value to `deliver` and only then finishes the operation, so the queue's width bounds how many
// pieces of work run at once and each holds its slot until its value is delivered.
template <class T>
void addTask(Foundation::OperationQueue& queue, std::function<void(std::function<void(T)> reply)> work,
             std::function<void(T)> deliver) {
    auto operation = std::make_shared<AsyncOperation>(
        [work = std::move(work), deliver = std::move(deliver)](AsyncOperation::Completion complete) {
            work([deliver, complete](T value) {
                if (deliver) deliver(std::move(value));
                complete();
            });
        });
    queue.addOperation(operation);
}

} // namespace SonavelConnect
