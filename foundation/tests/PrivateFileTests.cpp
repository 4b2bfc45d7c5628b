/*
 * Checks the private file helpers against real scratch folders: folder creation and its permission
 * rules, atomic writes and their options, errno reporting, and capped reads. Each test makes its
 * own Folder, which is removed with everything in it when the test ends. Results are inspected
 * through lstat modes, raw file contents and a sorted folder listing. Failed results carry both a
 * message and the errno in systemError, and the tests check both.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "Foundation/PrivateFile.hpp"

using namespace Foundation;
namespace fs = std::filesystem;

namespace {

// Scratch folder made by mkdtemp, which fills in the XXXXXX of the local buffer in place; if
// mkdtemp fails, path stays empty.
struct Folder {
    fs::path path;
    Folder() {
        char pattern[] = "/tmp/foundation-files-XXXXXX";
        if (::mkdtemp(pattern)) path = pattern;
    }
    ~Folder() {
        // The error_code overload keeps the destructor from throwing, even when path is empty or
        // already gone.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Returns the permission bits including setuid, setgid and sticky (07777). lstat is used so a
// symbolic link reports its own mode, not its target's. Returns 0 when the path cannot be
// examined, and 0 never equals an expected mode.
unsigned modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string content(const fs::path& p) {
    // Binary mode keeps the bytes exactly as written.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next line uses the file.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // Directory order is unspecified, so the names are sorted. A sorted full listing also exposes
    // any leftover temporary file.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(PrivateFile, ErrnoTextNamesWhatFailedAndTheSystemsReason) {
    // The message is the caller's text, a colon and a space, then the system's description of the
    // errno. FileError::system also keeps the errno itself.
    EXPECT_EQ(errnoText("cannot open /x", ENOENT), "cannot open /x: No such file or directory");
    const auto error = FileError::system("cannot write /y", ENOSPC);
    EXPECT_EQ(error.systemError, ENOSPC);
    EXPECT_EQ(error.message, "cannot write /y: No space left on device");
}

TEST(PrivateFile, MissingFoldersAreMadeClosedToOthers) {
    Folder base;
    const auto folder = base.path / "a" / "b" / "c";
    // Every missing level is created, and each one, not only the last, must end up 0700.
    ASSERT_TRUE(makePrivateFolder(folder));
    for (const auto& p : {base.path / "a", base.path / "a" / "b", folder}) EXPECT_EQ(modeOf(p), 0700u) << p;
    EXPECT_TRUE(makePrivateFolder(folder)) << "an existing private folder is fine";

    // A relative path is refused with EINVAL.
    const auto relative = makePrivateFolder("relative/folder");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().systemError, EINVAL);
}

// What each kind of content accepts of a folder that is already there.
TEST(PrivateFile, ExistingFoldersAreJudgedByWhatTheyHold) {
    struct Case {
        const char* name;
        // make builds the pre-existing folder. It returns false when this environment cannot set
        // the case up, and that case is then skipped.
        std::function<bool(const fs::path& folder, const fs::path& base)> make; // false: cannot set up here
        FolderContent content;
        const char* refusal; // nullptr: accepted
        unsigned modeAfter;  // 0: not checked
    };
    const auto withMode = [](unsigned mode) {
        return [mode](const fs::path& folder, const fs::path&) {
            // The mode is set by chmod after mkdir because mkdir's mode is narrowed by the umask
            // and could not yield 0777.
            return ::mkdir(folder.c_str(), 0700) == 0 && ::chmod(folder.c_str(), mode) == 0;
        };
    };
    const auto link = [](const fs::path& folder, const fs::path& base) {
        // The folder is a symbolic link to a real 0700 directory, so only its being a link can
        // make it unacceptable.
        return ::mkdir((base / "target").c_str(), 0700) == 0 &&
               ::symlink((base / "target").c_str(), folder.c_str()) == 0;
    };
    const auto othersFolder = [](const fs::path& folder, const fs::path&) {
        // Giving the folder to another owner needs root, so unprivileged runs skip both ownership
        // cases.
        return ::geteuid() == 0 && ::mkdir(folder.c_str(), 0700) == 0 && ::chown(folder.c_str(), 65534, 65534) == 0;
    };
    // secrets refuses any group or other bits and leaves the mode as it was. privateData instead
    // tightens modes that others can only read or enter, for example 0711 becomes 0700. It refuses
    // group- or other-writable modes such as 0770 and leaves them unchanged.
    const Case cases[] = {
        {"secrets, 0755", withMode(0755), FolderContent::secrets, "is open to other users", 0755},
        {"secrets, 0750", withMode(0750), FolderContent::secrets, "is open to other users", 0750},
        {"secrets, 0700", withMode(0700), FolderContent::secrets, nullptr, 0700},
        {"private data, 0755 is closed", withMode(0755), FolderContent::privateData, nullptr, 0700},
        {"private data, 0711 is closed", withMode(0711), FolderContent::privateData, nullptr, 0700},
        {"private data, writable by others", withMode(0777), FolderContent::privateData, "writable by other users",
         0777},
        {"private data, writable by the group", withMode(0770), FolderContent::privateData, "writable by other users",
         0770},
        {"secrets, a link", link, FolderContent::secrets, "is not a directory", 0},
        {"private data, a link", link, FolderContent::privateData, "is not a directory", 0},
        {"secrets, another user's", othersFolder, FolderContent::secrets, "belongs to another user", 0},
        {"private data, another user's", othersFolder, FolderContent::privateData, "belongs to another user", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh base for each case keeps cases from seeing each other's folders.
        Folder base;
        const auto folder = base.path / "f";
        if (!c.make(folder, base.path)) continue;
        const auto made = makePrivateFolder(folder, c.content);
        if (c.refusal) {
            ASSERT_FALSE(made);
            EXPECT_NE(made.error().message.find(c.refusal), std::string::npos) << made.error().message;
            // Every refusal message must contain the folder's path.
            EXPECT_NE(made.error().message.find(folder.string()), std::string::npos) << made.error().message;
        } else {
            EXPECT_TRUE(made) << made.error().message;
        }
        // Link and other-owner cases skip the mode check: lstat of a link would read the link's
        // own bits.
        if (c.modeAfter != 0) {
            EXPECT_EQ(modeOf(folder), c.modeAfter);
        }
    }
}

TEST(PrivateFile, AtomicWritesLeaveTheWholeFileAndNothingElse) {
    Folder base;
    // With no options the file is created with mode 0600.
    ASSERT_TRUE(writeFileAtomically(base.path, "record.json", "{\"a\":1}"));
    EXPECT_EQ(content(base.path / "record.json"), "{\"a\":1}");
    EXPECT_EQ(modeOf(base.path / "record.json"), 0600u);

    // Turning fsync off still leaves all 100000 bytes, replacing the earlier content.
    ASSERT_TRUE(writeFileAtomically(base.path, "record.json", std::string(100000, 'x'), {.fsync = false}));
    EXPECT_EQ(content(base.path / "record.json"), std::string(100000, 'x'));

    ASSERT_TRUE(writeFileAtomically(base.path, "entry.desktop", "[Desktop Entry]\n", {.mode = 0644}));
    EXPECT_EQ(modeOf(base.path / "entry.desktop"), 0644u);

    // modificationTime sets the file's mtime to the given seconds, read back through stat's
    // st_mtim.
    ASSERT_TRUE(writeFileAtomically(base.path, "dated", "d", {.modificationTime = 2144448000}));
    struct stat st {};
    ASSERT_EQ(::stat((base.path / "dated").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2144448000);

    // Only the three target names remain, so no temporary file survives a successful write.
    EXPECT_EQ(namesIn(base.path), (std::vector<std::string>{"dated", "entry.desktop", "record.json"}));
}

TEST(PrivateFile, AFileThatMustBeNewIsNeverReplaced) {
    Folder base;
    // With replace false, the write succeeds only if the name is free.
    ASSERT_TRUE(writeFileAtomically(base.path, "pk", "first", {.replace = false}));
    // The second write fails with EEXIST. The content and the listing show the first file
    // untouched and no temporary file left over.
    const auto again = writeFileAtomically(base.path, "pk", "second", {.replace = false});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().systemError, EEXIST);
    EXPECT_EQ(content(base.path / "pk"), "first");
    EXPECT_EQ(namesIn(base.path), std::vector<std::string>{"pk"});
}

TEST(PrivateFile, AFailedWriteSaysWhyAndLeavesNoTemporaryFile) {
    Folder base;
    // The parent folder does not exist: the result is ENOENT, and the message includes the
    // system's text.
    const auto missing = writeFileAtomically(base.path / "missing", "f", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().systemError, ENOENT);
    EXPECT_NE(missing.error().message.find("No such file or directory"), std::string::npos) << missing.error().message;

    // The target is a folder: the rename fails after the temporary file was written.
    fs::create_directory(base.path / "taken");
    // The folder is made non-empty so the rename cannot replace it.
    put(base.path / "taken" / "inside", "x");
    const auto folder = writeFileAtomically(base.path, "taken", "x");
    ASSERT_FALSE(folder);
    // The message names the target path. The listing shows the temporary file was removed after
    // the failed rename.
    EXPECT_NE(folder.error().message.find(base.path.string() + "/taken"), std::string::npos);
    EXPECT_EQ(namesIn(base.path), std::vector<std::string>{"taken"});

    // The name must be one ordinary path component. An empty name, a name with a slash, or a dot
    // entry is refused with EINVAL.
    for (const char* name : {"", "a/b", ".", ".."}) {
        const auto bad = writeFileAtomically(base.path, name, "x");
        ASSERT_FALSE(bad) << name;
        EXPECT_EQ(bad.error().systemError, EINVAL) << name;
    }
}

TEST(PrivateFile, WriteAllReportsTheSystemsError) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    // writeAll returns an errno value rather than a flag; writing to /dev/full fails with ENOSPC.
    EXPECT_EQ(writeAll(full, "bytes"), ENOSPC);
    ::close(full);
    // A bad descriptor gives EBADF, yet empty input returns 0 even on that descriptor.
    EXPECT_EQ(writeAll(-1, "bytes"), EBADF);
    EXPECT_EQ(writeAll(-1, ""), 0) << "nothing to write is no failure";
}

TEST(PrivateFile, SmallReadsTakeOnlyRegularFilesWithinTheCap) {
    Folder base;
    put(base.path / "ten", "0123456789");
    ASSERT_EQ(::symlink((base.path / "ten").c_str(), (base.path / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((base.path / "fifo").c_str(), 0600), 0);
    fs::create_directory(base.path / "folder");

    struct Case {
        const char* name;
        std::size_t cap;
        // When content is set, the read must succeed with that value (nullopt for an absent file).
        // A nonzero systemError means a refusal with that errno.
        std::optional<std::string> content; // when read
        int systemError;                    // when refused
    };
    // The cap is inclusive: ten bytes read under caps 10 and 100 but fail with EFBIG under 9. An
    // absent file is success with no content. A symbolic link is refused with ELOOP instead of
    // followed, and a FIFO or a folder is refused with EINVAL.
    const Case cases[] = {
        {"ten", 10, "0123456789", 0},         {"ten", 100, "0123456789", 0},     {"ten", 9, std::nullopt, EFBIG},
        {"absent", 10, std::nullopt, 0},      {"link", 10, std::nullopt, ELOOP}, {"fifo", 10, std::nullopt, EINVAL},
        {"folder", 10, std::nullopt, EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " capped at " + std::to_string(c.cap));
        const auto read = readSmallFile(base.path / c.name, c.cap);
        if (c.systemError != 0) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().systemError, c.systemError);
            // Each refusal message names the file.
            EXPECT_NE(read.error().message.find(c.name), std::string::npos) << read.error().message;
        } else {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_EQ(*read, c.content);
        }
    }
    const auto big = std::string(20000, 'b');
    put(base.path / "big", big);
    // A larger file read with a cap of exactly its size comes back whole.
    const auto read = readSmallFile(base.path / "big", big.size());
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, big);
}

TEST(PrivateFile, SmallReadsIntoTheCallersStorage) {
    Folder base;
    put(base.path / "key", std::string(32, '\x07'));
    std::array<std::uint8_t, 40> into{};
    into.fill(0xEE);
    // The result is a byte count. Here it is 32, with bytes 0 to 31 overwritten and byte 32 still
    // holding the 0xEE fill.
    const auto read = readSmallFile(base.path / "key", into);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ(**read, 32u);
    EXPECT_EQ(into[0], 0x07);
    EXPECT_EQ(into[31], 0x07);
    EXPECT_EQ(into[32], 0xEE) << "the rest is left as it was";

    std::array<std::uint8_t, 32> exact{};
    // A buffer of exactly the file's size is enough; one byte short (31) fails with EFBIG.
    const auto full = readSmallFile(base.path / "key", exact);
    ASSERT_TRUE(full && *full);
    EXPECT_EQ(**full, 32u);

    std::array<std::uint8_t, 31> tooSmall{};
    const auto over = readSmallFile(base.path / "key", tooSmall);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().systemError, EFBIG);

    // A missing file is still success, with an empty optional rather than a count of zero.
    const auto absent = readSmallFile(base.path / "none", into);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}
