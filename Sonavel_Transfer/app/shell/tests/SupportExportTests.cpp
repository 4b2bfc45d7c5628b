// The support export on virtual time: the dialog stays up at least 5 seconds, then the file is
// shown and the dialog closes; Cancel closes it and nothing is shown; a failure closes it at once.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "Foundation/ManualMainQueue.hpp"
#include "shell/model/SupportExport.hpp"
#include "TestSupport/TempDir.hpp"

using namespace Sonavel_Transfer;
using namespace std::chrono_literals;

namespace {

// A log source that hands the writer two entries through visit and stops after the first if visit
// returns false. The second message holds a newline, so a multi-line entry is written too; it
// reports success either way.
SupportFileWriter::EntrySource twoEntries() {
    return [](const SupportFileWriter::Visit& visit) -> std::expected<void, std::string> {
        SystemLog::Entry entry;
        entry.time = std::chrono::system_clock::now();
        entry.subsystem = "co.quillstream.SonavelTransfer-macOS";
        entry.category = "UI";
        entry.message = "first line";
        if (!visit(entry)) return {};
        entry.message = "second\nline";
        visit(entry);
        return {};
    };
}

class SupportExportTest : public ::testing::Test {
protected:
    // The effects record into the fixture: reveal collects paths and closeProgress counts calls.
    // Each run of the write builds a fresh writer for the captured Desktop path. The background
    // hook only stores the work, so each test decides when the file is written relative to virtual
    // time.
    std::shared_ptr<SupportExport> makeExport(std::filesystem::path desktop) {
        SupportExport::Effects effects;
        effects.reveal = [this](const std::filesystem::path& file) { revealed.push_back(file); };
        effects.closeProgress = [this] { ++closed; };
        auto write = [desktop](const std::function<bool()>& isCancelled) {
            return SupportFileWriter(desktop, twoEntries()).write(isCancelled);
        };
        // The write runs when the test says so, as if on a worker.
        auto background = [this](std::function<void()> work) { pendingWrite = std::move(work); };
        return std::make_shared<SupportExport>(queue, write, effects, background);
    }

    std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
        std::vector<std::filesystem::path> files;
        // A missing folder yields no files, so a test can expect none even when the Desktop folder
        // was never made.
        if (!std::filesystem::exists(folder)) return files;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) files.push_back(entry.path());
        return files;
    }

    TestSupport::TempDir home{"sonavel-export"};
    std::shared_ptr<Foundation::ManualMainQueue> queue = std::make_shared<Foundation::ManualMainQueue>();
    // Declared after queue, since members are built in order and the scope makes that queue the
    // current main queue for the whole test.
    Foundation::MainQueue::ScopedCurrent scope{queue};
    std::function<void()> pendingWrite;
    std::vector<std::filesystem::path> revealed;
    int closed = 0;
};

} // namespace

TEST_F(SupportExportTest, AQuickExportIsShownAfterFiveSeconds) {
    const auto desktop = home.path() / "Desktop";
    auto exporting = makeExport(desktop);
    exporting->start();
    ASSERT_TRUE(pendingWrite);
    pendingWrite();
    queue->runUntilIdle();
    const auto files = filesIn(desktop);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("SonavelTransferSupport "));
    // The write finished at virtual time zero, so the five seconds count from start: at 4999 ms
    // nothing is shown, and one more millisecond reveals the file and closes the dialog once.
    queue->advance(4999ms);
    EXPECT_TRUE(revealed.empty());
    EXPECT_EQ(closed, 0);
    queue->advance(1ms);
    EXPECT_EQ(revealed, files);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(exporting->isFinished());
}

TEST_F(SupportExportTest, ASlowExportIsShownWhenTheFileIsWritten) {
    const auto desktop = home.path() / "Desktop";
    auto exporting = makeExport(desktop);
    exporting->start();
    // Thirty seconds pass with no file; the minimum is already over when the write completes, so
    // the reveal and the close follow at once.
    queue->advance(30s);
    EXPECT_TRUE(revealed.empty());
    pendingWrite();
    queue->runUntilIdle();
    EXPECT_EQ(revealed.size(), 1u);
    EXPECT_EQ(closed, 1);
}

TEST_F(SupportExportTest, CancelAfterTheFileWasWrittenShowsNothing) {
    const auto desktop = home.path() / "Desktop";
    auto exporting = makeExport(desktop);
    exporting->start();
    pendingWrite();
    queue->runUntilIdle();
    queue->advance(2s);
    // Cancel comes two seconds in, before the five-second mark: the written file stays on disk but
    // is never revealed, even after the mark passes.
    exporting->cancel();
    queue->advance(10s);
    EXPECT_TRUE(revealed.empty());
    EXPECT_EQ(closed, 0); // the dialog closed itself with Cancel
    EXPECT_EQ(filesIn(desktop).size(), 1u);
}

TEST_F(SupportExportTest, CancelBeforeTheWriteMakesNoFile) {
    const auto desktop = home.path() / "Desktop";
    auto exporting = makeExport(desktop);
    exporting->start();
    exporting->cancel();
    // The stored write still runs after the cancel, but it gets the cancellation check and leaves
    // no file.
    pendingWrite();
    queue->advance(10s);
    EXPECT_TRUE(revealed.empty());
    EXPECT_TRUE(filesIn(desktop).empty());
}

TEST_F(SupportExportTest, AFailedWriteClosesAtOnceAndShowsNothing) {
    // A file where the Desktop folder should be.
    const auto desktop = home.write("Desktop", "not a folder");
    auto exporting = makeExport(desktop);
    exporting->start();
    pendingWrite();
    queue->runUntilIdle();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(revealed.empty());
    // The early close on failure replaces the timed one: ten more seconds bring no second close
    // and no reveal.
    queue->advance(10s);
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(revealed.empty());
}

TEST(SupportExportTexts, DialogTexts) {
    EXPECT_EQ(SupportExportTexts::messageText, "Exporting Support Information");
    EXPECT_EQ(SupportExportTexts::informativeText,
              "Sonavel Transfer is collecting information to help find issues.\n\nPlease wait, this process may "
              "take a few minutes.");
    EXPECT_EQ(SupportExportTexts::cancelButton, "Cancel");
}
