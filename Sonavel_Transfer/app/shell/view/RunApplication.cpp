/*
 * Starts the program: it logs to the terminal and then to a file, and claims the per-user
 * application socket. A second launch forwards a reopen request to the running copy and exits with
 * 0 when it was answered, else 1. The first launch builds the QApplication and installs the Qt
 * main queue. It then makes the shell, publishes its delegate as the current one and listens on
 * the socket. Finally it runs the delegate's launch and Qt's event loop.
 */
#include <QApplication>
#include <QIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/MainQueue.hpp"
#include "Sonavel_Transfer/base/AppLog.hpp"
#include "Sonavel_Transfer/base/Paths.hpp"
#include "Sonavel_Transfer/shell/SyncRequestServer.hpp"
#include "common/model/WindowTitle.hpp"
#include "shell/view/ApplicationShell.hpp"
#include "common/view/QtMainQueue.hpp"
#include "SystemLog/SystemLog.hpp"

namespace Sonavel_Transfer::Widgets {

namespace {

// True only when the variable's value is exactly "1"; unset, empty, "true" or "yes" all count as
// false.
bool environmentFlag(const char* name) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

} // namespace

int runApplication(int argc, char** argv) {
    // Lines of the launch before the file sink is up (a second launch, a refused folder) go to
    // the terminal.
    SystemLog::enableStandardError(SystemLog::Level::error);
    if (auto file = SystemLog::enableFile({.directory = logDirectory()}); !file) {
        AppLog::ui().error("the log file is not written: " + file.error());
    }

    // One application per user: a second launch asks the running one to come forward.
    SyncRequestServer server;
    // An error here is not fatal: the program carries on as a first launch without the socket, and
    // says so once Qt's setup starts.
    auto role = server.claim();
    if (role && *role == SyncRequestServer::Role::secondary) {
        auto forwarded = server.forwardReopen();
        // Flushed before returning, so the secondary's lines reach the terminal and file even on
        // its short path.
        SystemLog::flush();
        if (!forwarded) {
            AppLog::ui().error("Sonavel Transfer is already running but did not answer: " + forwarded.error());
            SystemLog::flush();
            return 1;
        }
        return 0;
    }
    if (!role) AppLog::ui().error("the application's socket is unavailable: " + role.error());

    QApplication app(argc, argv);
    QApplication::setApplicationName(
        QString::fromUtf8(applicationDisplayName.data(), static_cast<qsizetype>(applicationDisplayName.size())));
    QApplication::setDesktopFileName(QStringLiteral("sonavel-transfer"));
    auto queue = std::make_shared<QtMainQueue>();
    // Held to the end of the function, outliving the shell's block below, so the shell and
    // delegate find this queue as current while they exist.
    Foundation::MainQueue::ScopedCurrent installed(queue);

    int result = 0;
    {
        ApplicationShell::Options options;
        for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
        options.trayAllowed = !environmentFlag("SONAVEL_NO_TRAY");
        ApplicationShell shell(std::move(options));
        QApplication::setWindowIcon(QIcon(QStringLiteral(":/shell/sonavel-transfer.png")));
        ApplicationDelegate::setCurrent(shell.sharedDelegate());

        // The desktop player's requests and second launches are taken from before launch ends.
        if (role) {
            // A weak pointer, so the socket's callback does not keep the delegate alive; once it
            // is gone, incoming messages are dropped.
            std::weak_ptr<ApplicationDelegate> delegate = shell.sharedDelegate();
            auto listening = server.listen(queue, [delegate](const AppMessage& message) {
                if (auto target = delegate.lock()) target->handleAppMessage(message);
            });
            if (!listening) AppLog::ui().error("the application's socket is unavailable: " + listening.error());
        }
        shell.delegate().applicationDidFinishLaunching();
        // The zero-delay quit runs only once exec() has started, so launch completes and the loop
        // then ends at once.
        if (environmentFlag("SONAVEL_QUIT_AFTER_LAUNCH")) QTimer::singleShot(0, &app, &QCoreApplication::quit);
        result = QApplication::exec();
    }
    SystemLog::flush();
    return result;
}

} // namespace Sonavel_Transfer::Widgets
