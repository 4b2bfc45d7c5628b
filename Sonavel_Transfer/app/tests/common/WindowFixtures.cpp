/*
 * Helpers for the end-to-end window tests. makeAudio runs ffmpeg through the shell to write a
 * one-second tagged tone, fileContents reads a file's bytes back, and dropFiles replays a
 * drag-and-drop of file URLs onto a list with synchronously sent Qt events.
 */
#include "WindowFixtures.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QWidget>
#include <fstream>
#include <iterator>

#include "TestSupport/Process.hpp"

namespace SonavelAppTest {

std::string fileContents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool makeAudio(const std::filesystem::path& file, const std::string& title, const std::string& artist) {
    // -map_metadata -1 and +bitexact keep ffmpeg's own tags and varying header fields out, so the
    // file depends only on the tags given; each value is shell-quoted.
    std::string command = "/usr/bin/ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=330:duration=1 "
                          "-map_metadata -1 -fflags +bitexact -metadata " +
                          TestSupport::quoted("title=" + title);
    if (!artist.empty()) command += " -metadata " + TestSupport::quoted("artist=" + artist);
    command += " " + TestSupport::quoted(file.string()) + " 2>&1";
    int status = 0;
    const auto output = TestSupport::runCommand(command, &status);
    // A nonzero status fails the test through EXPECT but does not abort it; the caller decides
    // what to do with the false result.
    EXPECT_EQ(status, 0) << output;
    return status == 0 && std::filesystem::exists(file);
}

void dropFiles(QWidget* list, const QList<QUrl>& urls) {
    const QPoint centre = list->rect().center();
    // childAt gives the deepest child at the centre; the loop climbs to the first ancestor that
    // takes drops, stopping at the list itself.
    QWidget* target = list->childAt(centre);
    if (!target) target = list;
    while (target != list && !target->acceptDrops()) target = target->parentWidget();
    const QPoint at = target->mapFrom(list, centre);
    QMimeData data;
    data.setUrls(urls);
    // Enter, move and drop are sent synchronously, in the order a real drag produces them, all
    // reading the same stack-held mime data.
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &move);
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
}

} // namespace SonavelAppTest
