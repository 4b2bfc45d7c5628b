#include "OffscreenApplication.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <cstdlib>

#include "Foundation/MainQueue.hpp"

// Memory that Qt's platform libraries keep for the life of the process (font configuration, the
// GLib type system, the message bus), which LeakSanitizer would report at exit. Only those
// libraries are named: a leak with a frame of our own elsewhere still fails the run. Every widget
// suite links this file, since it starts Qt through ensureApplication().
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libdbus-1.so\n";
}

namespace SonavelAppTest {

namespace {

struct State {
    int argc = 1;
    char name[16] = "sonavel-tests";
    char* argv[2] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::shared_ptr<Sonavel_Transfer::Widgets::QtMainQueue> queue;
};

State& state() {
    // Left alive to the end of the process: widgets of a failed test may still refer to it.
    static auto* s = new State();
    return *s;
}

} // namespace

QApplication& ensureApplication() {
    auto& s = state();
    if (!s.app) {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        s.app = std::make_unique<QApplication>(s.argc, s.argv);
        s.queue = std::make_shared<Sonavel_Transfer::Widgets::QtMainQueue>();
        Foundation::MainQueue::setCurrent(s.queue);
    }
    return *s.app;
}

std::shared_ptr<Sonavel_Transfer::Widgets::QtMainQueue> mainQueue() {
    ensureApplication();
    return state().queue;
}

bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    ensureApplication();
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

void processEventsFor(std::chrono::milliseconds duration) {
    ensureApplication();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

} // namespace SonavelAppTest
