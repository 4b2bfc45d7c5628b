#include "program/Program.hpp"

#include <QApplication>
#include <QIcon>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/MainQueue.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "Sonavel_Transfer/shell/Autostart.hpp"
#include "Sonavel_Transfer/shell/SyncRequestServer.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SystemLog/SystemLog.hpp"
#include "common/model/WindowTitle.hpp"
#include "common/view/QtMainQueue.hpp"
#include "picker/model/SelectDeviceViewModel.hpp"
#include "picker/view/SelectDeviceView.hpp"
#include "program/SystemServices.hpp"
#include "shell/model/Application.hpp"
#include "shell/model/SupportExport.hpp"
#include "shell/model/Updater.hpp"
#include "shell/view/ApplicationShell.hpp"

namespace Sonavel_Transfer::Program {

namespace {

bool environmentFlag(const char* name) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

// How long quitting waits for the phones' cancelled requests to end.
constexpr auto quitWait = std::chrono::seconds(3);

// Quitting, once the event loop has returned: the phones' requests are cancelled and every
// window lets go of its phone while Qt's loop can still run what they post; the loop runs until
// those requests have ended (within a bound); then the main queue is shut down, so that nothing
// destroyed afterwards (the windows, the delegate, Qt's own teardown) posts into Qt.
void finishQuitting(ApplicationDelegate& delegate, Widgets::QtMainQueue& queue) {
    const auto started = std::chrono::steady_clock::now();
    auto clients = delegate.applicationWillTerminate();
    QTimer tick; // wakes the loop while it waits
    tick.start(10);
    const auto deadline = started + quitWait;
    while (!ApplicationDelegate::isQuiescent(clients) && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // What a released manager still asks for on its way out (a token it gives up, say) is
        // cancelled as well.
        for (const auto& client : clients) client->cancelAll();
    }
    const bool ended = ApplicationDelegate::isQuiescent(clients);
    clients.clear();
    // What the released phones and managers posted as they went runs now.
    for (int turn = 0; turn < 3 && queue.pendingCount() > 0; ++turn) QCoreApplication::processEvents();
    tick.stop();
    queue.shutdown();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (ended) {
        AppLog::ui.info("quitting: requests ended in " + std::to_string(took.count()) + " ms");
    } else {
        AppLog::ui.error("quitting: requests still running after " + std::to_string(took.count()) + " ms");
    }
}

} // namespace

int run(int argc, char** argv, const RunOptions& runOptions) {
    // Lines of the launch before the file sink is up (a second launch, a refused folder) go to
    // the terminal.
    SystemLog::enableStandardError(SystemLog::Level::error);
    if (auto file = SystemLog::enableFile({.directory = logDirectory()}); !file) {
        AppLog::ui.error("the log file is not written: " + file.error());
    }

    // One application per user: a second launch asks the running one to come forward.
    SyncRequestServer server;
    auto role = server.claim();
    if (role && *role == SyncRequestServer::Role::secondary) {
        auto forwarded = server.forwardReopen();
        SystemLog::flush();
        if (!forwarded) {
            AppLog::ui.error("Sonavel Transfer is already running but did not answer: " + forwarded.error());
            SystemLog::flush();
            return 1;
        }
        return 0;
    }
    if (!role) AppLog::ui.error("the application's socket is unavailable: " + role.error());

    // The key pair is read once, off the main thread, while the rest of the launch goes on.
    KeyPair::loader()->start();

    QApplication app(argc, argv);
    QApplication::setApplicationName(
        QString::fromUtf8(applicationDisplayName.data(), static_cast<qsizetype>(applicationDisplayName.size())));
    QApplication::setDesktopFileName(QStringLiteral("sonavel-transfer"));
    auto queue = std::make_shared<Widgets::QtMainQueue>();
    // Installed for the rest of the process: a request that ends late still finds a queue, one
    // that drops what it is given once the program has shut it down.
    Foundation::MainQueue::setCurrent(queue);

    int result = 0;
    {
        // The services, for the whole run; the delegate and the shell use them until the event
        // loop has ended.
        SystemLaunchServices launch;
        SystemDesktopPlayer desktopPlayer;
        Updater updater;
        const Autostart openAtLogin; // $XDG_CONFIG_HOME/autostart, starting this program
        std::vector<std::string> arguments;
        for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);

        // The user interface. Each transfer window's picker lists the phones of the USB daemon
        // and of Bonjour, through sources of its own that live as long as the picker.
        Widgets::ApplicationShell::Options options;
        options.trayAllowed = !environmentFlag("SONAVEL_NO_TRAY");
        options.pickerFactory = [](QWidget* parent, std::weak_ptr<SelectDeviceDelegate> delegate) {
            return Widgets::makeDevicePickerSheet(parent, std::move(delegate), systemSelectDeviceSources());
        };
        Widgets::ApplicationShell shell(std::move(options));
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/shell/sonavel-transfer.png")));

        // The shell keeps the delegate: windows closed as the shell goes still find it.
        auto delegate =
            std::make_shared<ApplicationDelegate>(shell, ApplicationServices{
                                                             .launch = launch,
                                                             .desktopPlayer = desktopPlayer,
                                                             .updater = updater,
                                                             .openAtLogin = openAtLogin,
                                                             .supportWriter = SupportExport::desktopWriter(),
                                                             .arguments = std::move(arguments),
                                                         });
        shell.bind(delegate);
        ApplicationDelegate::setCurrent(delegate);

        // The desktop player's requests and second launches are taken from before launch ends.
        if (role) {
            std::weak_ptr<ApplicationDelegate> target = delegate;
            auto listening = server.listen(queue, [target](const AppMessage& message) {
                if (auto running = target.lock()) running->handleAppMessage(message);
            });
            if (!listening) AppLog::ui.error("the application's socket is unavailable: " + listening.error());
        }
        delegate->applicationDidFinishLaunching();
        if (runOptions.afterLaunch) runOptions.afterLaunch(shell, *delegate);
        if (environmentFlag("SONAVEL_QUIT_AFTER_LAUNCH")) QTimer::singleShot(0, &app, &QCoreApplication::quit);
        result = QApplication::exec();
        finishQuitting(*delegate, *queue);
    }
    SystemLog::flush();
    return result;
}

} // namespace Sonavel_Transfer::Program
