/*
 * Runs the support-file write on a background runner while a minimum-display timer runs on the
 * main queue. The file is revealed and the progress dialog closed only once both have finished.
 * The background result is posted back to the main queue, so wrote and finishIfReady run there.
 * They share finished_ with cancel, which lets at most one outcome happen. start needs the object
 * to be owned by a shared_ptr, because its callbacks hold weak pointers.
 */
#include "shell/model/SupportExport.hpp"

#include <atomic>

#include "Foundation/MainQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"

namespace Sonavel_Transfer {

SupportExport::SupportExport(std::shared_ptr<Foundation::MainQueue> mainQueue, Write write, Effects effects,
                             RunInBackground runInBackground)
    : mainQueue_(std::move(mainQueue)), write_(std::move(write)), effects_(std::move(effects)),
      runInBackground_(std::move(runInBackground)), cancelled_(std::make_shared<std::atomic<bool>>(false)) {
    if (!runInBackground_) {
        runInBackground_ = [](std::function<void()> work) { Foundation::ThreadPool::shared().post(std::move(work)); };
    }
}

SupportExport::Write SupportExport::desktopWriter() {
    return [](const std::function<bool()>& isCancelled) {
        return SupportFileWriter(desktopDirectory()).write(isCancelled);
    };
}

bool SupportExport::isCancelled() const { return cancelled_->load(); }

void SupportExport::start() {
    std::weak_ptr<SupportExport> weak = weak_from_this();
    minimumTimer_ = mainQueue_->scheduleTimer(supportExportMinimumDisplayTime, [weak] {
        if (auto self = weak.lock()) {
            self->minimumElapsed_ = true;
            self->finishIfReady();
        }
    });
    // The worker copies what it needs instead of touching this, and the shared cancelled flag
    // outlives the export.
    runInBackground_([weak, write = write_, cancelled = cancelled_, queue = mainQueue_] {
        auto result = write([cancelled] { return cancelled->load(); });
        queue->post([weak, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->wrote(std::move(result));
        });
    });
}

void SupportExport::cancel() {
    if (finished_) return;
    cancelled_->store(true);
    finished_ = true;
    minimumTimer_.cancel();
}

void SupportExport::wrote(std::expected<std::filesystem::path, SupportFileError> result) {
    if (finished_) return;
    if (!result) {
        // The dialog closes at once: there is nothing to wait for.
        AppLog::ui().error("support export failed: " + result.error().description());
        finished_ = true;
        minimumTimer_.cancel();
        if (effects_.closeProgress) effects_.closeProgress();
        return;
    }
    written_ = std::move(*result);
    finishIfReady();
}

// Whichever of the two arrives last finishes the export. A write done at 1 s waits for the 5 s
// timer; a write done at 8 s is revealed at once.
void SupportExport::finishIfReady() {
    if (finished_ || !minimumElapsed_ || !written_) return;
    finished_ = true;
    if (effects_.reveal) effects_.reveal(*written_);
    if (effects_.closeProgress) effects_.closeProgress();
}

} // namespace Sonavel_Transfer
