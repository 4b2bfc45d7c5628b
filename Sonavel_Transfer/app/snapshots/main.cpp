// sonavel-ui-snapshots: renders the application's windows in named states to PNG files.

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/MainQueue.hpp"
#include "common/view/QtMainQueue.hpp"
#include "fixtures/SnapshotScenes.hpp"

namespace {

constexpr const char* usage =
    "usage: sonavel-ui-snapshots [--list] [--out DIR] [SCENE...]\n"
    "\n"
    "Renders the application's windows in named states (scenes) to DIR/<scene>.png, every scene\n"
    "unless some are named. Runs without a display: the offscreen platform is used unless\n"
    "QT_QPA_PLATFORM says otherwise. Scenes use made-up phones and items, no network.\n"
    "\n"
    "  --list      print each scene's name and what it shows, then exit\n"
    "  --out DIR   the folder to write into (made if missing; default: the current folder)\n"
    "  --help      this text\n"
    "\n"
    "Exit status: 0 when every scene was written, 1 on a failed scene, 2 on bad arguments.\n";

// Lets posted work, layouts and deferred paints run before the grab.
void settle() {
    // Five rounds, each handling pending events for up to 20 ms and then delivering posted ones,
    // so work posted by earlier work also gets to run.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
    }
}

} // namespace

int main(int argc, char** argv) {
    std::string outDir = ".";
    bool list = false;
    std::set<std::string> wanted;
    // Arguments are read before any QApplication exists, so --help and argument errors need no
    // display platform.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--out") {
            // An --out with nothing after it is a usage error (status 2), not a folder named by
            // default.
            if (i + 1 >= argc) {
                std::fputs("sonavel-ui-snapshots: --out needs a folder\n", stderr);
                return 2;
            }
            outDir = argv[++i];
        } else if (arg.starts_with("-")) {
            std::fprintf(stderr, "sonavel-ui-snapshots: unknown option %s\n%s", argv[i], usage);
            return 2;
        } else {
            wanted.insert(std::string(arg));
        }
    }
    // Set before the QApplication is made, because the platform is chosen at construction; an
    // existing setting is left alone.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    auto queue = std::make_shared<Sonavel_Transfer::Widgets::QtMainQueue>();
    Foundation::MainQueue::ScopedCurrent installed(queue);

    auto scenes = Sonavel_Transfer::Widgets::allSnapshotScenes();
    // --list wins over named scenes: it prints and exits before they are checked; names are padded
    // to 40 columns.
    if (list) {
        for (const auto& scene : scenes) std::printf("%-40s %s\n", scene.name.c_str(), scene.description.c_str());
        return 0;
    }
    std::set<std::string> known;
    for (const auto& scene : scenes) known.insert(scene.name);
    // Every named scene is checked before anything is rendered, so one bad name writes no files
    // and exits with 2.
    for (const auto& name : wanted) {
        if (!known.contains(name)) {
            std::fprintf(stderr, "sonavel-ui-snapshots: no scene named %s (--list shows them)\n", name.c_str());
            return 2;
        }
    }
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(QString::fromStdString(outDir))) {
        std::fprintf(stderr, "sonavel-ui-snapshots: cannot make the folder %s\n", outDir.c_str());
        return 1;
    }
    int failures = 0;
    for (const auto& scene : scenes) {
        // An empty `wanted` set means every scene is rendered.
        if (!wanted.empty() && !wanted.contains(scene.name)) continue;
        auto widget = scene.build();
        if (!widget) {
            std::fprintf(stderr, "sonavel-ui-snapshots: scene %s made no window\n", scene.name.c_str());
            ++failures;
            continue;
        }
        widget->show();
        settle();
        auto path = QDir(QString::fromStdString(outDir)).filePath(QString::fromStdString(scene.name) + ".png");
        // A failed save is counted and the loop moves on, so the other scenes are still written.
        if (!widget->grab().save(path, "PNG")) {
            std::fprintf(stderr, "sonavel-ui-snapshots: cannot write %s\n", path.toStdString().c_str());
            ++failures;
            continue;
        }
        std::printf("%s\n", path.toStdString().c_str());
        // The window is destroyed and events settled before the next scene, so its deferred
        // deletes do not run during the next grab.
        widget.reset();
        settle();
    }
    // Status 1 when any scene failed, even if the others were written.
    return failures == 0 ? 0 : 1;
}
