// sonavel-transfer: the desktop companion that sends music to the Sonavel phone app.
//
// Starts what the transfer window needs (the main queue on Qt's loop, the log file, the crash
// and error reporting client) and opens one transfer window. The rest of the launch (tray,
// desktop-player requests, window management) belongs to the application's shell.

#include <QApplication>
#include <memory>

#include "Foundation/MainQueue.hpp"
#include "SonavelLogging/LogManager.hpp"
#include "Sonavel_Transfer/AppLog.hpp"
#include "Sonavel_Transfer/Bundle.hpp"
#include "Sonavel_Transfer/EventReporter.hpp"
#include "Sonavel_Transfer/Paths.hpp"
#include "Sonavel_Transfer/SentryMessageLogger.hpp"
#include "Sonavel_Transfer/UI/TransferWindowController.hpp"
#include "Sonavel_Transfer/UI/WindowTitle.hpp"
#include "Sonavel_Transfer/Widgets/QtMainQueue.hpp"
#include "Sonavel_Transfer/Widgets/TransferWindow.hpp"
#include "SystemLog/SystemLog.hpp"

namespace {

using namespace Sonavel_Transfer;

// Until the shell keeps several windows, the one window shows whatever phone is chosen in it.
class SingleWindowShell final : public TransferWindowControllerDelegate {
public:
    std::shared_ptr<TransferWindowController>
    transferWindowControllerFor(TransferWindowController& controller,
                                const std::shared_ptr<SonavelConnect::TransferDevice>&) override {
        return controller.shared_from_this();
    }
    void transferWindowControllerWillClose(TransferWindowController&) override {}
};

void startDiagnostics() {
    // Problems before the file is open still reach the terminal.
    SystemLog::enableStandardError(SystemLog::Level::error);
    if (auto file = SystemLog::enableFile({.directory = logDirectory()}); !file) {
        AppLog::ui().error("the log file cannot be used: " + file.error());
    }
    auto reporter = EventReporter::start(reportsDirectory(), EventReporter::applicationOptions);
    if (!reporter) {
        AppLog::ui().error("crash reporting is off: " + reporter.error());
    } else if (auto handler = (*reporter)->installCrashHandler(); !handler) {
        AppLog::ui().error("crash reporting is off: " + handler.error());
    }
    SonavelLogging::LogManager::setLogger(std::make_shared<SentryMessageLogger>());
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(
        QString::fromUtf8(applicationDisplayName.data(), static_cast<qsizetype>(applicationDisplayName.size())));
    auto queue = std::make_shared<Widgets::QtMainQueue>();
    Foundation::MainQueue::ScopedCurrent installed(queue);
    startDiagnostics();
    AppLog::logFinishingLaunch(Bundle::buildNumber());

    auto shell = std::make_shared<SingleWindowShell>();
    auto controller = TransferWindowController::make();
    controller->setDelegate(shell);
    int status = 0;
    {
        Widgets::TransferWindow window(controller);
        window.show();
        status = QApplication::exec();
    }
    SystemLog::flush();
    return status;
}
