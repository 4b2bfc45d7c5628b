#pragma once
// The support-information export behind the menu's "Export Support Information…": a modal
// progress dialog with one button, "Cancel", while the support file is written off the main
// thread; the dialog stays up at least 5 seconds from the start, then the file is shown in the
// file manager and the dialog closes. A failure closes the dialog at once and shows nothing;
// Cancel closes it at once, and the file (if it was already being written) is not shown.
//
// The minimum time runs on the main queue's timers, so tests use virtual time.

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

class SupportExport : public std::enable_shared_from_this<SupportExport> {
public:
    using Write =
        std::function<std::expected<std::filesystem::path, SupportFileError>(const std::function<bool()>& isCancelled)>;
    using RunInBackground = std::function<void(std::function<void()>)>;

    struct Effects {
        // Shows the file in the file manager.
        std::function<void(const std::filesystem::path&)> reveal;
        // Ends the progress dialog (the export finished or failed).
        std::function<void()> closeProgress;
    };

    // `write`: writes the file (the support writer over the Desktop); `runInBackground`: where it
    // runs (default: the shared worker pool).
    SupportExport(std::shared_ptr<Foundation::MainQueue> mainQueue, Write write, Effects effects,
                  RunInBackground runInBackground = {});

    // The writer of the real export: this process's entries under "co.quillstream." to the Desktop.
    static Write desktopWriter();

    // Starts the write and the minimum time; call once, on the main queue, as the dialog opens.
    void start();
    // The user pressed "Cancel": nothing is shown afterwards and the dialog is not closed by us.
    void cancel();

    bool isFinished() const { return finished_; }
    bool isCancelled() const;

private:
    void wrote(std::expected<std::filesystem::path, SupportFileError> result);
    void finishIfReady();

    std::shared_ptr<Foundation::MainQueue> mainQueue_;
    Write write_;
    Effects effects_;
    RunInBackground runInBackground_;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    Foundation::Cancellable minimumTimer_;
    bool minimumElapsed_ = false;
    std::optional<std::filesystem::path> written_;
    bool finished_ = false;
};

} // namespace Sonavel_Transfer
