#include "shell/model/SupportExport.hpp"

#include "Foundation/MainQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"

namespace Sonavel_Transfer {

SupportExport::SupportExport(std::shared_ptr<Foundation::MainQueue> mainQueue, Write write,
                             RunInBackground runInBackground)
    : mainQueue_(std::move(mainQueue)), write_(std::move(write)), runInBackground_(std::move(runInBackground)),
      cancelFlag_(std::make_shared<std::atomic<bool>>(false)) {
    if (!runInBackground_) {
        runInBackground_ = [](std::function<void()> work) { Foundation::ThreadPool::shared().post(std::move(work)); };
    }
}

SupportExport::Write SupportExport::desktopWriter() {
    return [](const std::function<bool()>& isCancelled) {
        return SupportFileWriter(desktopDirectory()).write(isCancelled);
    };
}

void SupportExport::setEffects(std::weak_ptr<SupportExportEffects> effects) { effects_ = std::move(effects); }

bool SupportExport::isFinished() const {
    return phase_ == SupportExportPhase::revealed || phase_ == SupportExportPhase::failed ||
           phase_ == SupportExportPhase::cancelled;
}

void SupportExport::setPhase(SupportExportPhase phase) {
    phase_ = phase;
    sendChange();
}

void SupportExport::start() {
    if (phase_ != SupportExportPhase::notStarted) return;
    std::weak_ptr<SupportExport> weak = weak_from_this();
    minimumTimer_ = mainQueue_->scheduleTimer(supportExportMinimumDisplayTime, [weak] {
        if (auto self = weak.lock()) {
            self->minimumElapsed_ = true;
            self->finishIfReady();
        }
    });
    setPhase(SupportExportPhase::writing);
    runInBackground_([weak, write = write_, cancelled = cancelFlag_, queue = mainQueue_] {
        auto result = write([cancelled] { return cancelled->load(); });
        queue->post([weak, result = std::move(result)]() mutable {
            if (auto self = weak.lock()) self->wrote(std::move(result));
        });
    });
}

void SupportExport::cancel() {
    if (isFinished()) return;
    cancelFlag_->store(true);
    minimumTimer_.cancel();
    setPhase(SupportExportPhase::cancelled);
}

void SupportExport::wrote(std::expected<std::filesystem::path, SupportFileError> result) {
    if (!result) {
        AppLog::ui.error("support export failed: " + result.error().description());
        if (isFinished()) return;
        // The dialog closes at once: there is nothing to wait for.
        minimumTimer_.cancel();
        setPhase(SupportExportPhase::failed);
        if (auto effects = this->effects()) effects->closeProgress();
        return;
    }
    written_ = std::move(*result);
    sendChange();
    finishIfReady();
}

void SupportExport::finishIfReady() {
    if (isFinished() || !minimumElapsed_ || !written_) return;
    setPhase(SupportExportPhase::revealed);
    if (auto effects = this->effects()) {
        effects->revealInFileManager(*written_);
        effects->closeProgress();
    }
}

} // namespace Sonavel_Transfer
