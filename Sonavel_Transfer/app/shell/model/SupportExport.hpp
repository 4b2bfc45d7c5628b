#pragma once
// The support-information export behind the menu's "Export Support Information…": a modal
// progress dialog with one button, "Cancel", while the support file is written off the main
// thread; the dialog stays up at least 5 seconds from the start, then the file is shown in the
// file manager and the dialog closes. A failure closes the dialog at once and shows nothing;
// Cancel closes it at once, and the file (if it was already being written) is not shown.
//
// A view model: the phase is its state (sendChange() after each change), start() and cancel()
// its commands, and the progress dialog carries out its effects (SupportExportEffects). The
// minimum time runs on the main queue's timers, so tests use virtual time.

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "Foundation/Cancellable.hpp"
#include "Sonavel_Transfer/diagnostics/SupportFileWriter.hpp"
#include "common/model/ChangePublisher.hpp"

namespace Foundation {
class MainQueue;
} // namespace Foundation

namespace Sonavel_Transfer {

namespace SupportExportTexts {
inline constexpr std::string_view messageText = "Exporting Support Information";
inline constexpr std::string_view informativeText = "Sonavel Transfer is collecting information to help find issues."
                                                    "\n\nPlease wait, this process may take a few minutes.";
inline constexpr std::string_view cancelButton = "Cancel";
} // namespace SupportExportTexts

inline constexpr std::chrono::seconds supportExportMinimumDisplayTime{5};

// What the export asks of its progress dialog.
class SupportExportEffects {
public:
    virtual ~SupportExportEffects() = default;
    // Shows the file in the file manager.
    virtual void revealInFileManager(const std::filesystem::path& file) = 0;
    // Ends the progress dialog (the export finished or failed).
    virtual void closeProgress() = 0;
};

enum class SupportExportPhase {
    notStarted,
    writing,   // the file is being written, or the minimum time is not over yet
    revealed,  // the file was shown and the dialog closed
    failed,    // the write failed; the dialog closed at once
    cancelled, // the user pressed Cancel; nothing is shown afterwards
};

class SupportExport : public ChangePublisher, public std::enable_shared_from_this<SupportExport> {
public:
    using Write =
        std::function<std::expected<std::filesystem::path, SupportFileError>(const std::function<bool()>& isCancelled)>;
    using RunInBackground = std::function<void(std::function<void()>)>;

    // `write`: writes the file (the support writer over the Desktop); `runInBackground`: where it
    // runs (default: the shared worker pool).
    SupportExport(std::shared_ptr<Foundation::MainQueue> mainQueue, Write write, RunInBackground runInBackground = {});

    // The writer of the real export: this process's entries under "co.quillstream." to the Desktop.
    static Write desktopWriter();

    // The dialog that carries out the effects; held weakly. Set before start().
    void setEffects(std::weak_ptr<SupportExportEffects> effects);

    // ---- State ----
    SupportExportPhase phase() const { return phase_; }
    // The export has ended: revealed, failed or cancelled.
    bool isFinished() const;
    bool isCancelled() const { return phase_ == SupportExportPhase::cancelled; }
    // The file, once written (also when it is then not shown).
    const std::optional<std::filesystem::path>& writtenFile() const { return written_; }

    // ---- Commands ----
    // Starts the write and the minimum time; call once, on the main queue, as the dialog opens.
    void start();
    // The user pressed "Cancel": nothing is shown afterwards and the dialog is not closed by us.
    void cancel();

private:
    void wrote(std::expected<std::filesystem::path, SupportFileError> result);
    void finishIfReady();
    void setPhase(SupportExportPhase phase);
    std::shared_ptr<SupportExportEffects> effects() const { return effects_.lock(); }

    std::shared_ptr<Foundation::MainQueue> mainQueue_;
    Write write_;
    RunInBackground runInBackground_;
    std::weak_ptr<SupportExportEffects> effects_;
    std::shared_ptr<std::atomic<bool>> cancelFlag_;
    Foundation::Cancellable minimumTimer_;
    bool minimumElapsed_ = false;
    std::optional<std::filesystem::path> written_;
    SupportExportPhase phase_ = SupportExportPhase::notStarted;
};

} // namespace Sonavel_Transfer
