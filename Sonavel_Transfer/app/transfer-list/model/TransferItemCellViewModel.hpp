#pragma once
// One row of the transfer list: the item's title and subtitle (trimmed) and one of three marks,
// a busy indicator while the item waits or is sent, an error button when it failed, a check mark
// when it is done. The cell follows its task by itself; every value reaches it through the main
// queue, so it shows the task's present texts on the queue's next turn after configure(). The
// transfer list paints its rows from their items and makes a cell only when one is asked for.
//
// Main thread only.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Foundation/Cancellable.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "common/model/ChangePublisher.hpp"

namespace Sonavel_Transfer {

class TransferItemCellViewModel : public ChangePublisher,
                                  public std::enable_shared_from_this<TransferItemCellViewModel> {
public:
    // Waiting and in progress look alike; they stay apart because the engine tells them apart.
    enum class State { waiting, inProgress, error, complete };

    // What the row shows for a state.
    struct Marks {
        bool progressShown = false;
        bool progressAnimating = false;
        bool errorButtonShown = false;
        bool checkMarkShown = false;
        bool operator==(const Marks&) const = default;
    };

    static State state(SonavelConnect::TransferTask::Status status);
    static Marks marks(State state);
    // The text without white space and line breaks at either end (Unicode spaces included).
    static std::string trimmed(std::string_view text);

    TransferItemCellViewModel() = default;
    TransferItemCellViewModel(const TransferItemCellViewModel&) = delete;
    TransferItemCellViewModel& operator=(const TransferItemCellViewModel&) = delete;

    // Follows `task` from the next main-queue turn on; a later configure() replaces every
    // subscription, so the earlier task no longer reaches the cell.
    void configure(const std::shared_ptr<SonavelConnect::TransferTask>& task);
    const std::shared_ptr<SonavelConnect::TransferTask>& task() const { return task_; }
    // configure(), with the task's present texts and state shown at once.
    void show(const std::shared_ptr<SonavelConnect::TransferTask>& task);

    const std::string& title() const { return title_; }
    const std::string& subtitle() const { return subtitle_; }
    State state() const { return state_; }
    // Every assignment, the same value included, tells the observers to apply the marks.
    void setState(State state);
    Marks marks() const { return marks(state_); }

    // What a click on the error button does; nothing until the list sets it.
    void setHandleSelectErrorButton(std::function<void()> action) { handleSelectErrorButton_ = std::move(action); }
    // The error button's click.
    void handleClickErrorButton();

private:
    std::shared_ptr<SonavelConnect::TransferTask> task_;
    std::string title_;
    std::string subtitle_;
    State state_ = State::waiting;
    std::function<void()> handleSelectErrorButton_;
    Foundation::Cancellable titleCancellation_;
    Foundation::Cancellable subtitleCancellation_;
    Foundation::Cancellable statusCancellation_;
};

} // namespace Sonavel_Transfer
