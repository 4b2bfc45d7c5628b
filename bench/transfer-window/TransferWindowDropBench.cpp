// A folder tree of 10,000 audio files dropped on a transfer window (offscreen), whose phone is the
// fake phone in this process on loopback and takes every file. One run, one line:
//
//   large drop: 10000 files, rows listed in <ms> ms, longest main-loop stall <ms> ms,
//   <KiB> KiB per row, all sent in <s> s
//
// Goals: stall under 50 ms, rows listed under 1 s, under 2 KiB per row. The stall is the longest
// gap between ticks of a 5 ms timer on the main queue, less the 5 ms, from the drop until every
// row is listed; the memory is the heap in use when the last row is listed, less the heap before
// the drop, per row. --files N and --per-folder N change the tree; --no-send stops once the rows
// are listed; --gaps lists the longest gaps; --warm-tag-reader reads one file's tags before the
// drop (the media framework's libraries are then loaded already), to tell that load's share of
// the stall from the rest.

#include <malloc.h>

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QListView>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <unistd.h>

#include "FakePhone.hpp"
#include "Foundation/EventLoopGroup.hpp"
#include "Foundation/MainQueue.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "SonavelConnect/ConnectClient.hpp"
#include "SonavelConnect/ConnectTransport.hpp"
#include "SonavelConnect/TransferDevice.hpp"
#include "SonavelConnect/TransferManager.hpp"
#include "SonavelConnect/TransferTask.hpp"
#include "common/view/QtMainQueue.hpp"
#include "Sonavel_Transfer/items/TransferItem.hpp"
#include "transfer-list/model/TransferListViewModel.hpp"
#include "transfer-list/view/DropView.hpp"
#include "transfer-list/view/TransferListView.hpp"
#include "transfer-window/model/TransferWindowController.hpp"
#include "transfer-window/view/TransferWindow.hpp"
#include "fixtures/SelfShell.hpp"

namespace fs = std::filesystem;
using namespace Sonavel_Transfer;
using SonavelConnect::TransferTask;

namespace {

using Sonavel_Transfer::AppFixtures::SelfShell;

std::size_t heapInUse() {
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// An ID3v2.3 tag holding one title frame: every file its own song.
std::string titleTag(const std::string& title) {
    std::string frame = "TIT2";
    const std::uint32_t size = static_cast<std::uint32_t>(title.size() + 1);
    for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    frame.append(2, '\0');
    frame.push_back('\0'); // ISO-8859-1
    frame += title;
    std::string tag = "ID3";
    tag.push_back(3);
    tag.push_back(0);
    tag.push_back(0);
    const auto tagSize = static_cast<std::uint32_t>(frame.size());
    for (int shift = 21; shift >= 0; shift -= 7) tag.push_back(static_cast<char>((tagSize >> shift) & 0x7F));
    return tag + frame;
}

bool makeTree(const fs::path& root, int files, int perFolder) {
    const auto base = root / "base.mp3";
    const std::string command =
        "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=330:duration=0.1 "
        "-map_metadata -1 -fflags +bitexact -id3v2_version 0 -write_xing 0 '" +
        base.string() + "'";
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream in(base, std::ios::binary);
    const std::string audio{std::istreambuf_iterator<char>(in), {}};
    if (audio.empty()) return false;
    for (int i = 0; i < files; ++i) {
        char folder[32], name[32];
        std::snprintf(folder, sizeof folder, "Disc %03d", i / perFolder);
        std::snprintf(name, sizeof name, "Track %05d.mp3", i);
        const auto dir = root / "Music" / folder;
        fs::create_directories(dir);
        std::ofstream out(dir / name, std::ios::binary);
        out << titleTag("Song " + std::to_string(i)) << audio;
    }
    fs::remove(base);
    return true;
}

int intOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

bool hasOption(int argc, char** argv, const char* name) {
    return std::any_of(argv + 1, argv + argc, [&](const char* a) { return std::strcmp(a, name) == 0; });
}

} // namespace

int main(int argc, char** argv) {
    if (hasOption(argc, argv, "--help")) {
        std::printf("usage: transfer_window_drop_bench [--files N] [--per-folder N] [--no-send] [--gaps]\n"
                    "                                  [--breakdown] [--warm-tag-reader]\n"
                    "Drops a folder tree of N audio files (10000, 100 a folder) on an offscreen transfer window\n"
                    "whose phone, a fake phone in this process, takes them all, and prints one line:\n"
                    "  large drop: N files, rows listed in <ms> ms, longest main-loop stall <ms> ms,\n"
                    "  <KiB> KiB per row, all sent in <s> s\n"
                    "then the goals. --no-send stops once the rows are listed, --gaps lists the longest gaps\n"
                    "of the main loop, --breakdown shows where a row's memory goes, --warm-tag-reader reads\n"
                    "one file's tags before the drop.\n");
        return 0;
    }
    const int files = intOption(argc, argv, "--files", 10000);
    const int perFolder = std::max(1, intOption(argc, argv, "--per-folder", 100));
    const bool send = !hasOption(argc, argv, "--no-send");
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The offscreen platform warns of every window's size hints.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type != QtDebugMsg && !message.contains(QLatin1String("propagateSizeHints")))
            std::fprintf(stderr, "%s\n", qPrintable(message));
    });
    QApplication app(argc, argv);
    auto queue = std::make_shared<Widgets::QtMainQueue>();
    Foundation::MainQueue::setCurrent(queue);

    if (hasOption(argc, argv, "--breakdown")) {
        // Where a row's memory goes: the item alone, then the list's row for it (no phone).
        std::vector<std::shared_ptr<SonavelConnect::TransferTask>> items;
        const std::size_t start = heapInUse();
        for (int i = 0; i < files; ++i)
            items.push_back(TransferItem::fileItem(
                Foundation::URL::fileURL("/music/Disc 000/Track " + std::to_string(i) + ".mp3")));
        const std::size_t withItems = heapInUse();
        auto rows = std::make_shared<TransferListViewModel>();
        for (std::size_t at = 0; at < items.size(); at += 256) {
            rows->addItems({items.begin() + static_cast<std::ptrdiff_t>(at),
                            items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), at + 256))});
        }
        QCoreApplication::processEvents();
        const std::size_t withRows = heapInUse();
        std::printf("per row: item %.2f KiB, list row %.2f KiB\n", double(withItems - start) / 1024.0 / files,
                    double(withRows - withItems) / 1024.0 / files);
        std::fflush(stdout);
        std::_Exit(0);
    }

    const fs::path root = fs::temp_directory_path() / ("sonavel-drop-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "phone");
    struct Cleanup {
        fs::path root;
        void remove() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
        ~Cleanup() { remove(); }
    } cleanup{root};
    if (!makeTree(root, files, perFolder)) {
        std::fprintf(stderr, "could not make the audio files (ffmpeg)\n");
        return 1;
    }

    FakePhone::Options options;
    options.store = root / "phone";
    auto started = FakePhone::Phone::start(options);
    if (!started) {
        std::fprintf(stderr, "fake phone: %s\n", started.error().c_str());
        return 1;
    }
    auto phone = std::move(*started);
    auto keyPair = Noise::DHFunctions::C25519().generateKeyPair();
    if (!keyPair) return 1;
    const auto endpoint = phone->endpoint();
    auto client = std::make_shared<SonavelConnect::ConnectClient>(
        std::make_shared<SonavelConnect::TCPTransport>(endpoint.host, endpoint.port), std::move(*keyPair),
        std::make_shared<Foundation::EventLoopGroup>(1));
    auto device = SonavelConnect::TransferDevice::make(client, "Fake Phone", "FakePhone_1");

    auto shell = std::make_shared<SelfShell>();
    auto controller = TransferWindowController::make();
    controller->setDelegate(shell);
    auto window = std::make_unique<Widgets::TransferWindow>(
        controller, nullptr, [](QWidget*, std::weak_ptr<SelectDeviceDelegate>) -> QDialog* { return nullptr; });
    controller->selectDeviceDidSelect(device);
    window->show();

    QElapsedTimer clock;
    clock.start();
    QTimer wakeUp;
    wakeUp.start(20);
    const auto waitFor = [&](const std::function<bool()>& done, int seconds) {
        const qint64 end = clock.elapsed() + qint64(seconds) * 1000;
        // The loop sleeps until something happens (at the latest the wake-up timer), as the
        // program's own loop does, rather than spinning a core the work under test needs.
        while (!done() && clock.elapsed() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        return done();
    };
    if (!waitFor([&] { return controller->selectedDevice() && controller->selectedDevice()->info(); }, 30)) {
        std::fprintf(stderr, "the fake phone did not answer\n");
        cleanup.remove();
        std::_Exit(1);
    }

    // The main loop's ticks, from the drop until the last row is listed.
    constexpr qint64 tick = 5;
    qint64 lastTick = -1, longestGap = 0;
    bool listing = true;
    // With --gaps: every gap of the listing, (its end, its length, the rows listed at its end).
    const bool showGaps = hasOption(argc, argv, "--gaps");
    std::vector<std::array<qint64, 3>> gaps;
    const auto list = controller->contentViewModel();
    auto ticker = queue->scheduleRepeatingTimer(std::chrono::milliseconds(tick), [&] {
        const qint64 now = clock.elapsed();
        if (listing && lastTick >= 0) {
            longestGap = std::max(longestGap, now - lastTick);
            if (showGaps) gaps.push_back({now, now - lastTick, static_cast<qint64>(list->rowCount())});
        }
        lastTick = now;
    });
    waitFor([&] { return lastTick >= 0; }, 5);
    if (hasOption(argc, argv, "--warm-tag-reader")) {
        (void)readFileItem(Foundation::URL::fileURL((root / "Music" / "Disc 000" / "Track 00000.mp3").string()),
                           "warm");
    }

    const std::size_t heapBefore = heapInUse();
    qint64 dropAt = 0, listedAt = -1;
    std::size_t heapListed = 0;
    auto watch = list->observeRows([&](const TransferListRowChange&) {
        if (listedAt < 0 && list->rowCount() >= static_cast<std::size_t>(files)) {
            listedAt = clock.elapsed();
            heapListed = heapInUse();
            listing = false;
        }
    });
    // The drop, as the file manager's drag arrives, inside a turn of the loop.
    QTimer::singleShot(0, [&] {
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(QString::fromStdString((root / "Music").string()) + "/")});
        auto* target = window->listView()->dropView();
        const QPoint at = target->rect().center();
        dropAt = clock.elapsed();
        lastTick = dropAt;
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &drop);
    });
    if (!waitFor([&] { return listedAt >= 0; }, 120)) {
        std::fprintf(stderr, "only %zu of %d rows were listed\n", list->rowCount(), files);
        cleanup.remove();
        std::_Exit(1);
    }

    qint64 sentAt = -1;
    int failed = 0;
    if (send) {
        // Cheap to ask at every turn: the window's count of items sent (or skipped as already
        // there). Every item finished, failures included, is looked for only now and then, so
        // that the watching does not slow the main loop it watches.
        qint64 nextFullCheck = 0;
        const auto finished = [&] {
            if (controller->progress() == std::pair{files, files}) return true;
            if (clock.elapsed() < nextFullCheck) return false;
            nextFullCheck = clock.elapsed() + 500;
            const auto& items = list->items();
            return std::all_of(items.begin(), items.end(),
                               [](const auto& t) { return TransferTask::isFinished(t->status()); });
        };
        if (!waitFor(finished, 1800)) {
            std::fprintf(stderr, "not every file was sent in 30 minutes\n");
            cleanup.remove();
            std::_Exit(1);
        }
        sentAt = clock.elapsed();
        for (const auto& item : list->items()) failed += item->status() == TransferTask::Status::failure ? 1 : 0;
    }

    const double perRow =
        heapListed > heapBefore ? double(heapListed - heapBefore) / 1024.0 / double(std::max(files, 1)) : 0.0;
    std::printf("large drop: %d files, rows listed in %lld ms, longest main-loop stall %lld ms, %.2f KiB per row, ",
                files, static_cast<long long>(listedAt - dropAt),
                static_cast<long long>(std::max<qint64>(0, longestGap - tick)), perRow);
    if (send) {
        std::printf("all sent in %.1f s\n", double(sentAt - dropAt) / 1000.0);
    } else {
        std::printf("not sent (--no-send)\n");
    }
    std::printf("goals: rows listed under 1000 ms, longest main-loop stall under 50 ms, under 2 KiB per row\n");
    if (failed) std::fprintf(stderr, "%d files failed\n", failed);
    if (showGaps) {
        std::ranges::sort(gaps, std::ranges::greater{}, [](const auto& g) { return g[1]; });
        for (std::size_t i = 0; i < std::min<std::size_t>(gaps.size(), 8); ++i)
            std::printf("gap of %lld ms ending %lld ms after the drop, %lld rows listed\n",
                        static_cast<long long>(gaps[i][1]), static_cast<long long>(gaps[i][0] - dropAt),
                        static_cast<long long>(gaps[i][2]));
    }

    // Work still queued for the main loop holds the engine's objects, and they the main queue:
    // taking them down is not what is measured, so the process ends here, its folder removed.
    std::fflush(stdout);
    std::fflush(stderr);
    cleanup.remove();
    std::_Exit(failed ? 1 : 0);
}
