#pragma once
// What the end-to-end window suites share: audio files made by ffmpeg, a file's bytes, and a
// drop of file URLs synthesized on a list the way a drag from the file manager arrives.

#include <QList>
#include <QUrl>
#include <filesystem>
#include <string>

class QWidget;

namespace SonavelAppTest {

// A file's bytes (empty when it cannot be read).
std::string fileContents(const std::filesystem::path& file);

// One second of a tone with `title` (and `artist` when given), in the format the extension
// names. Fails the calling test with ffmpeg's output when it cannot be made.
bool makeAudio(const std::filesystem::path& file, const std::string& title, const std::string& artist = {});

// Drags `urls` (text/uri-list) over the widget that takes drops at the list's centre, and
// drops them there.
void dropFiles(QWidget* list, const QList<QUrl>& urls);

} // namespace SonavelAppTest
