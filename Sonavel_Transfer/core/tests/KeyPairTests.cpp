// Where the key pair comes from and when a new one is made: the Secret Service's answers are
// scripted here (the real daemon is checked by scripts/key-pair-stores.sh); the key file and the
// location record are real files.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ManualMainQueue.hpp"
#include "Foundation/ThreadPool.hpp"
#include "Noise/CryptoFunctions.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "TestSupport/TempDir.hpp"
#include "TestSupport/Wait.hpp"

namespace fs = std::filesystem;
using namespace Sonavel_Transfer;
using Foundation::Data;
using Code = KeyPairError::Code;

namespace {

// A Secret Service whose answers the test sets.
class ScriptedStore : public KeyStore {
public:
    // The scripted result of a read: an error, an empty optional for nothing stored, or stored
    // bytes. It starts as nothing stored, so a fresh Computer looks like a first launch with a
    // working Secret Service.
    std::expected<std::optional<Data>, KeyPairError> answer = std::optional<Data>{};
    // When set, every write fails with this error and leaves written empty, so a table row can
    // check that a failed store never leaves a key behind.
    std::optional<KeyPairError> writeFailure;
    // The last key written. Once it is set, read() returns it ahead of answer, so a second load in
    // the same scenario sees the key the first load stored.
    std::optional<Data> written;
    // Counts every read call, including those that return an error; tests compare it before and
    // after a load to show the Secret Service was not asked at all.
    int reads = 0;

    // Answers in order of precedence: a written key first, then an error from answer, then
    // "nothing stored", then the scripted bytes. The bytes are copied into SecretBytes with no
    // length check, so 31- or 33-byte values reach the loader unchanged for it to reject.
    std::expected<std::optional<Noise::SecretBytes>, KeyPairError> read() override {
        ++reads;
        if (written) return std::optional<Noise::SecretBytes>(Noise::SecretBytes(written->span()));
        if (!answer) return std::unexpected(answer.error());
        if (!*answer) return std::optional<Noise::SecretBytes>{};
        return std::optional<Noise::SecretBytes>(Noise::SecretBytes((*answer)->span()));
    }
    // Keeps a plain Data copy of the key so tests can compare it with the secret key that load
    // returned.
    std::expected<void, KeyPairError> write(std::span<const std::uint8_t> key) override {
        if (writeFailure) return std::unexpected(*writeFailure);
        written = Data(key);
        return {};
    }
};

// Makes n bytes all equal to fill; for example, bytes(32, 7) is thirty-two 7s. It is used both for
// scripted store answers and for expected values.
Data bytes(std::size_t n, std::uint8_t fill) { return Data(std::vector<std::uint8_t>(n, fill)); }

// Derives the Curve25519 public key that the loader should pair with a secret. The result is
// dereferenced without a check, so it is only given 32-byte secrets here.
Data publicOf(std::span<const std::uint8_t> secret) { return *Noise::DHFunctions::C25519{}.generatePublicKey(secret); }

// Reads the whole file as raw bytes. A missing file gives an empty string rather than a failure,
// so existence is checked separately with fs::exists.
std::string fileContent(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One simulated account: a fresh temporary folder holding a key file path under a data folder and
// a location record under a config folder, plus the scripted Secret Service. Each scenario builds
// its own, so nothing carries over between scenarios.
struct Computer {
    TestSupport::TempDir tmp{"sonavel-keys"};
    ScriptedStore secretService;
    KeyFileStore file{tmp.path() / "data" / "Sonavel" / "keys" / "pk"};
    KeyLocationRecord record{tmp.path() / "config" / "sonavel-transfer" / "key-location.json"};
    // Repeats the record's path because the tests plant and inspect that file directly.
    fs::path recordPath() const { return tmp.path() / "config" / "sonavel-transfer" / "key-location.json"; }

    // Each call is one independent launch: loadKeyPair chooses among this account's three stores
    // afresh.
    std::expected<Noise::KeyPair, KeyPairError> load() { return loadKeyPair(secretService, file, record); }
    // Plants a key file the way an earlier launch would leave it: its folder at 0700 and the file
    // at the given mode, 0600 unless told otherwise, so a test can vary one permission at a time.
    void writeKeyFile(const std::string& content, mode_t mode = 0600) {
        fs::create_directories(file.path().parent_path());
        ::chmod(file.path().parent_path().c_str(), 0700);
        std::ofstream(file.path(), std::ios::binary) << content;
        ::chmod(file.path().c_str(), mode);
    }
    // Writes the record's content verbatim, so malformed or unexpected JSON can be planted. Its
    // folder is set to 0700.
    void writeRecord(const std::string& content) {
        fs::create_directories(recordPath().parent_path());
        ::chmod(recordPath().parent_path().c_str(), 0700);
        std::ofstream(recordPath(), std::ios::binary) << content;
    }
};

// A missing bus, the one failure that lets a first launch fall back to a key file. The empty last
// field leaves the place unnamed.
const KeyPairError unavailable{Code::secretServiceUnavailable, "no bus", {}};
// A keyring failure, used both as a read error and as a write failure in the table below.
const KeyPairError locked{Code::secretServiceFailed, "locked", {}};

TEST(KeyPairLoad, FirstLaunchUsesTheSecretServiceAndRecordsIt) {
    {
        // On an empty account the new key goes only into the Secret Service and the record names
        // it. No key file is made.
        SCOPED_TRACE("nothing stored: a new key goes into the Secret Service");
        Computer c;
        auto pair = c.load();
        ASSERT_TRUE(pair) << pair.error().message;
        ASSERT_TRUE(c.secretService.written);
        EXPECT_EQ(pair->secretKey, *c.secretService.written);
        EXPECT_EQ(pair->publicKey, publicOf(pair->secretKey));
        EXPECT_EQ(fileContent(c.recordPath()), R"({"keyPairStore":"secret-service"})");
        EXPECT_FALSE(fs::exists(c.file.path()));
        // The second load follows the record and read() now returns written, so the pair must
        // match exactly instead of being a second new key.
        auto again = c.load();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *pair);
    }
    {
        SCOPED_TRACE("a stored key is read, not replaced");
        Computer c;
        // With no record and a 32-byte value stored, that value becomes the secret key and nothing
        // is written back.
        c.secretService.answer = std::optional<Data>(bytes(32, 7));
        auto pair = c.load();
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(pair->secretKey, bytes(32, 7));
        EXPECT_EQ(pair->publicKey, publicOf(bytes(32, 7)));
        EXPECT_FALSE(c.secretService.written);
    }
    {
        // With a key file and no record, the file is used ahead of the Secret Service and the
        // record is written as file, so later launches keep to it.
        SCOPED_TRACE("a key file from a launch without Secret Service is still the identity");
        Computer c;
        c.writeKeyFile(std::string(32, '\x05'));
        auto pair = c.load();
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(pair->secretKey, bytes(32, 5));
        EXPECT_FALSE(c.secretService.written);
        EXPECT_EQ(fileContent(c.recordPath()), R"({"keyPairStore":"file"})");
    }
}

TEST(KeyPairLoad, WithoutASecretServiceTheKeyFileIsUsedFromThenOn) {
    Computer c;
    // An unavailable Secret Service on a first launch falls back to a new key file. A locked
    // keyring in the failure table is an error instead.
    c.secretService.answer = std::unexpected(unavailable);
    auto pair = c.load();
    ASSERT_TRUE(pair) << pair.error().message;
    // The key file is checked with lstat, so a link could not pass as a regular file. The loader
    // itself must have set the file to 0600 and its folder to 0700.
    struct stat info {};
    ASSERT_EQ(::lstat(c.file.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(c.file.path().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The file holds the raw 32 secret bytes with no encoding.
    EXPECT_EQ(fileContent(c.file.path()), std::string(pair->secretKey.begin(), pair->secretKey.end()));
    EXPECT_EQ(fileContent(c.recordPath()), R"({"keyPairStore":"file"})");

    // Later launches read the file only, even once a Secret Service answers.
    c.secretService.answer = std::optional<Data>(bytes(32, 9));
    // Once the record says file, load must not call read() at all. The count stays put even though
    // the store now holds a valid key.
    const int readsBefore = c.secretService.reads;
    auto again = c.load();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *pair);
    EXPECT_EQ(c.secretService.reads, readsBefore);
}

TEST(KeyPairLoad, FailuresAreErrorsAndNeverANewKey) {
    // Each row plants a record and a key file, or leaves them absent, and scripts the Secret
    // Service's read and write. The row then names the only error code that load may return.
    struct Row {
        const char* name;
        std::optional<std::string> record;  // the record file's content, nullopt for none
        std::optional<std::string> keyFile; // the key file's content
        mode_t keyFileMode = 0600;
        std::expected<std::optional<Data>, KeyPairError> secretService = std::optional<Data>{};
        std::optional<KeyPairError> writeFailure;
        Code expected;
    };
    // The lengths 31, 33, 0 and 4096 lie on both sides of the 32-byte key size. The record rows
    // cover bad JSON, an unknown store name and a non-object value.
    const Row table[] = {
        {"first launch, the keyring is locked", std::nullopt, std::nullopt, 0600, std::unexpected(locked), std::nullopt,
         Code::secretServiceFailed},
        {"first launch, storing fails", std::nullopt, std::nullopt, 0600, std::optional<Data>{}, locked,
         Code::secretServiceFailed},
        {"recorded Secret Service, none answers", R"({"keyPairStore":"secret-service"})", std::nullopt, 0600,
         std::unexpected(unavailable), std::nullopt, Code::secretServiceUnavailable},
        {"recorded Secret Service, a 31-byte value", R"({"keyPairStore":"secret-service"})", std::nullopt, 0600,
         std::optional<Data>(bytes(31, 1)), std::nullopt, Code::invalidStoredKey},
        {"first launch, a 33-byte value", std::nullopt, std::nullopt, 0600, std::optional<Data>(bytes(33, 1)),
         std::nullopt, Code::invalidStoredKey},
        {"recorded file, 33 bytes in it", R"({"keyPairStore":"file"})", std::string(33, 'k'), 0600,
         std::optional<Data>{}, std::nullopt, Code::invalidStoredKey},
        {"recorded file, empty", R"({"keyPairStore":"file"})", std::string(), 0600, std::optional<Data>{}, std::nullopt,
         Code::invalidStoredKey},
        {"recorded file, 4 KiB in it", R"({"keyPairStore":"file"})", std::string(4096, 'k'), 0600,
         std::optional<Data>{}, std::nullopt, Code::invalidStoredKey},
        {"recorded file, readable by others", R"({"keyPairStore":"file"})", std::string(32, 'k'), 0644,
         std::optional<Data>{}, std::nullopt, Code::keyFileFailed},
        {"record that is not JSON", "{keyPairStore", std::nullopt, 0600, std::optional<Data>{}, std::nullopt,
         Code::settingsFailed},
        {"record naming another store", R"({"keyPairStore":"cloud"})", std::nullopt, 0600, std::optional<Data>{},
         std::nullopt, Code::settingsFailed},
        {"record of the wrong type", R"(["file"])", std::nullopt, 0600, std::optional<Data>{}, std::nullopt,
         Code::settingsFailed},
    };
    // For every row nothing may be created or changed. There is no write to the Secret Service,
    // and the key file and the record are byte-for-byte as planted or still absent; this is what
    // keeps a failure from turning into a new identity.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Computer c;
        // Writing the record and key file only when the row has them leaves the others absent,
        // which the checks below tell apart.
        if (row.record) c.writeRecord(*row.record);
        if (row.keyFile) c.writeKeyFile(*row.keyFile, row.keyFileMode);
        c.secretService.answer = row.secretService;
        c.secretService.writeFailure = row.writeFailure;
        auto pair = c.load();
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().code, row.expected) << pair.error().message;
        EXPECT_FALSE(c.secretService.written) << "no new key in the Secret Service";
        if (row.keyFile)
            EXPECT_EQ(fileContent(c.file.path()), *row.keyFile) << "the key file is left as it was";
        else
            EXPECT_FALSE(fs::exists(c.file.path())) << "no key file";
        if (row.record)
            EXPECT_EQ(fileContent(c.recordPath()), *row.record) << "the record is left as it was";
        else
            EXPECT_FALSE(fs::exists(c.recordPath())) << "nothing recorded";
    }
}

// The location record is no secret: a settings folder of ours that others may look into is
// used (and closed to them), where a key folder like it is refused. One they may write to is
// refused all the same, since they could have written the record.
TEST(KeyPairLoad, ASettingsFolderOthersMayOnlyReadIsUsedAndClosed) {
    {
        // A settings folder at 0755 is accepted on a first launch and tightened to 0700 by the
        // loader. A second load still succeeds afterwards.
        SCOPED_TRACE("first launch into a settings folder at 0755");
        Computer c;
        fs::create_directories(c.recordPath().parent_path());
        ::chmod(c.recordPath().parent_path().c_str(), 0755);
        auto pair = c.load();
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(fileContent(c.recordPath()), R"({"keyPairStore":"secret-service"})");
        struct stat info {};
        ASSERT_EQ(::stat(c.recordPath().parent_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        auto again = c.load();
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, *pair);
    }
    {
        // A settings folder reopened to 0755 after the record was written still lets the load go
        // on to read the Secret Service.
        SCOPED_TRACE("a later launch whose settings folder was opened to others");
        Computer c;
        c.secretService.answer = std::optional<Data>(bytes(32, 3));
        c.writeRecord(R"({"keyPairStore":"secret-service"})");
        ::chmod(c.recordPath().parent_path().c_str(), 0755);
        auto pair = c.load();
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(pair->secretKey, bytes(32, 3));
    }
    {
        // A settings folder at 0777 fails before anything is written. The message must contain the
        // phrase checked below, and no record appears.
        SCOPED_TRACE("a settings folder others may write to");
        Computer c;
        fs::create_directories(c.recordPath().parent_path());
        ::chmod(c.recordPath().parent_path().c_str(), 0777);
        auto pair = c.load();
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().code, Code::settingsFailed) << pair.error().message;
        EXPECT_NE(pair.error().message.find("writable by other users"), std::string::npos) << pair.error().message;
        EXPECT_FALSE(fs::exists(c.recordPath()));
    }
}

TEST(KeyPairLoad, AKeyFileBehindALinkOrInAnOpenFolderIsRefused) {
    {
        // The link points at a 32-byte file whose content would be acceptable, so the refusal
        // comes from the link itself.
        SCOPED_TRACE("the key file is a link");
        Computer c;
        c.writeRecord(R"({"keyPairStore":"file"})");
        const auto elsewhere = c.tmp.write("elsewhere", std::string(32, 'k'));
        fs::create_directories(c.file.path().parent_path());
        ::chmod(c.file.path().parent_path().c_str(), 0700);
        fs::create_symlink(elsewhere, c.file.path());
        auto pair = c.load();
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().code, Code::keyFileFailed) << pair.error().message;
    }
    {
        // A valid 32-byte key file at 0600 is refused because its folder is 0755, unlike the
        // settings folder case above.
        SCOPED_TRACE("the key folder is open to others");
        Computer c;
        c.writeRecord(R"({"keyPairStore":"file"})");
        c.writeKeyFile(std::string(32, 'k'));
        ::chmod(c.file.path().parent_path().c_str(), 0755);
        auto pair = c.load();
        ASSERT_FALSE(pair);
        EXPECT_EQ(pair.error().code, Code::keyFileFailed) << pair.error().message;
    }
    {
        // A missing key file under a file record is not an error: a new 32-byte key is written and
        // the Secret Service is never read.
        SCOPED_TRACE("a deleted key file under a file record gives a new identity in a new file");
        Computer c;
        c.writeRecord(R"({"keyPairStore":"file"})");
        auto pair = c.load();
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(fileContent(c.file.path()).size(), 32u);
        EXPECT_EQ(c.secretService.reads, 0);
    }
}

// ---- the process's one read

// A reader the test holds back and answers: each read waits until the test lets it go.
struct HeldReader {
    // Guards the step that takes the read number and its answer, so concurrent reads take answers
    // strictly in order.
    std::mutex mutex;
    // Indexed by read count through at(), so a read past the scripted answers throws instead of
    // being answered.
    std::vector<KeyPairLoader::Result> answers; // one per read, in order
    std::atomic<int> reads{0};
    // Set if any read runs on the thread that built the HeldReader, which is the test thread. The
    // loader must never read there.
    std::atomic<bool> ranOnCallerThread{false};
    std::thread::id caller = std::this_thread::get_id();
    // A count of one: every read waits here until the test calls count_down once, and after that
    // all reads pass straight through.
    std::latch release{1};

    KeyPairLoader::Reader reader() {
        return [this]() -> KeyPairLoader::Result {
            // The thread is checked before the wait, so a read on the test thread is noted before
            // it blocks.
            if (std::this_thread::get_id() == caller) ranOnCallerThread = true;
            release.wait();
            std::lock_guard lock(mutex);
            const int n = reads++;
            auto& answer = answers.at(static_cast<std::size_t>(n));
            if (!answer) return std::unexpected(answer.error());
            // Each read gets its own copy through clone(), while the scripted answer stays in
            // answers.
            return answer->clone();
        };
    }
};

// Builds the pair the loader should produce from 32 bytes of fill, so equality checks cover both
// the public and the secret half.
Noise::KeyPair keyOf(std::uint8_t fill) {
    auto secret = bytes(32, fill);
    return Noise::KeyPair{publicOf(secret.span()), Noise::SecretBytes(secret.span())};
}

// Installs a manual main queue as current for the fixture's lifetime and gives reads a two-thread
// pool. Main-queue callbacks run only when the test pumps. installed is declared after main
// because it takes it.
struct LoaderFixture {
    std::shared_ptr<Foundation::ManualMainQueue> main = std::make_shared<Foundation::ManualMainQueue>();
    Foundation::MainQueue::ScopedCurrent installed{main};
    Foundation::ThreadPool pool{2};
};

// Whoever waits is answered on the main queue by the one read, which runs on the pool; the
// caller is never held while the Secret Service takes its time.
TEST(KeyPairLoader, EveryWaiterIsAnsweredByOneReadOffTheCallingThread) {
    LoaderFixture f;
    HeldReader held;
    held.answers.push_back(keyOf(4));
    auto loader = KeyPairLoader::make(held.reader(), f.pool);
    // make alone does not begin a read.
    EXPECT_EQ(loader->status().state, KeyPairLoader::State::notStarted);

    std::vector<std::optional<KeyPairLoader::Result>> answers(3);
    std::vector<Foundation::Cancellable> handles;
    // Three waiters register before any answer. The first whenRead starts the single read, as the
    // reading state shows next.
    for (auto& answer : answers) {
        handles.push_back(loader->whenRead(f.main, [&answer](KeyPairLoader::Result r) { answer = std::move(r); }));
    }
    // The read is held back: everyone has asked and nobody has been answered, nothing blocked.
    EXPECT_EQ(loader->status().state, KeyPairLoader::State::reading);
    // While a read is under way, pair() reports notReadYet rather than blocking.
    EXPECT_EQ(loader->pair().error().code, Code::notReadYet);
    // Pumping now delivers nothing, since the read is still held at the latch.
    f.main->runUntilIdle();
    for (const auto& answer : answers) EXPECT_FALSE(answer);

    // Releasing the latch lets the pool read finish. Answers arrive as main-queue tasks, so the
    // test pumps until all three are filled.
    held.release.count_down();
    ASSERT_TRUE(TestSupport::pumpUntil(
        *f.main, [&] { return std::ranges::all_of(answers, [](const auto& a) { return a.has_value(); }); }));
    for (const auto& answer : answers) {
        ASSERT_TRUE(*answer);
        EXPECT_EQ(**answer, keyOf(4));
    }
    // Three waiters but only one read, and that read ran on a pool thread.
    EXPECT_EQ(held.reads, 1);
    EXPECT_FALSE(held.ranOnCallerThread);
    EXPECT_EQ(loader->status().state, KeyPairLoader::State::ready);
    ASSERT_TRUE(loader->pair());
    EXPECT_EQ(*loader->pair(), keyOf(4));

    // Later askers get the kept pair without another read.
    std::optional<KeyPairLoader::Result> later;
    auto handle = loader->whenRead(f.main, [&](KeyPairLoader::Result r) { later = std::move(r); });
    // Even with a kept pair, whenRead posts the callback rather than calling it before returning.
    EXPECT_FALSE(later) << "answered in a later turn, never inline";
    ASSERT_TRUE(TestSupport::pumpUntil(*f.main, [&] { return later.has_value(); }));
    EXPECT_TRUE(*later);
    // After a success, retry() does not read again; the count stays at one.
    loader->retry(); // nothing to try again
    EXPECT_EQ(held.reads, 1);
}

// A failed read is kept: asking again hands out the same error without touching the stores,
// until retry(), which reads once more. Each step is published.
TEST(KeyPairLoader, AFailureIsKeptUntilRetry) {
    LoaderFixture f;
    HeldReader held;
    const KeyPairError timedOut{Code::secretServiceTimedOut, "the Secret Service did not answer in time",
                                "the Secret Service"};
    held.answers.push_back(std::unexpected(timedOut));
    held.answers.push_back(keyOf(6));
    // Released up front, so every read runs as soon as it starts. The first read gets the timeout
    // and the second gets the key.
    held.release.count_down();
    auto loader = KeyPairLoader::make(held.reader(), f.pool);

    std::mutex seenMutex;
    std::vector<KeyPairLoader::Status> seen;
    // Collects every published status. The mutex guards seen against the thread that publishes.
    auto watching = loader->statusPublisher().subscribe([&](const KeyPairLoader::Status& status) {
        std::lock_guard lock(seenMutex);
        seen.push_back(status);
    });
    // start() begins a read with no waiter. The test polls status instead of pumping, since no
    // callback needs the main queue.
    loader->start();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return loader->status().state == KeyPairLoader::State::failed; }));
    EXPECT_EQ(loader->status().error, timedOut);

    std::optional<KeyPairLoader::Result> again;
    auto handle = loader->whenRead(f.main, [&](KeyPairLoader::Result r) { again = std::move(r); });
    // start() after a failure does nothing, which is why reads is still 1 below.
    loader->start(); // a failure is not read again by itself
    ASSERT_TRUE(TestSupport::pumpUntil(*f.main, [&] { return again.has_value(); }));
    ASSERT_FALSE(*again);
    EXPECT_EQ(again->error(), timedOut);
    EXPECT_EQ(loader->pair().error(), timedOut);
    EXPECT_EQ(held.reads, 1);

    // Only retry() reads again, taking the second scripted answer.
    loader->retry();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return loader->status().state == KeyPairLoader::State::ready; }));
    EXPECT_EQ(held.reads, 2);
    EXPECT_EQ(*loader->pair(), keyOf(6));
    std::lock_guard lock(seenMutex);
    using S = KeyPairLoader::State;
    // The first entry, notStarted, was seen on subscribing, before start(). Each read then shows
    // reading followed by its outcome.
    const std::vector<KeyPairLoader::Status> expected = {
        {S::notStarted, std::nullopt}, {S::reading, std::nullopt}, {S::failed, timedOut},
        {S::reading, std::nullopt},    {S::ready, std::nullopt},
    };
    EXPECT_EQ(seen, expected);
}

TEST(KeyPairLoader, ACancelledWaiterIsNotCalledAndAToolMayWaitInPlace) {
    LoaderFixture f;
    HeldReader held;
    held.answers.push_back(keyOf(8));
    auto loader = KeyPairLoader::make(held.reader(), f.pool);
    bool called = false;
    auto handle = loader->whenRead(f.main, [&](KeyPairLoader::Result) { called = true; });
    // Cancelled before the read is released, so the result must never reach this callback, even
    // after the queue is pumped.
    handle.cancel();
    held.release.count_down();
    // Blocks this thread until the read finishes, for a caller without a main loop. It shares the
    // read that whenRead started, so reads stays at 1.
    auto pair = loader->waitForPair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(*pair, keyOf(8));
    f.main->runUntilIdle();
    EXPECT_FALSE(called);
    EXPECT_EQ(held.reads, 1);
}

// Every error says where the key (or its record) lives, for the message the user sees.
TEST(KeyPairLoad, ErrorsSayWhereTheKeyLives) {
    {
        Computer c;
        c.secretService.answer = std::unexpected(locked);
        auto pair = c.load();
        ASSERT_FALSE(pair);
        // The locked error carries an empty place, and load passes it on unchanged.
        EXPECT_EQ(pair.error().where, ""); // a scripted store names no place
    }
    {
        Computer c;
        c.writeRecord(R"({"keyPairStore":"file"})");
        c.writeKeyFile(std::string(33, 'k'));
        auto pair = c.load();
        ASSERT_FALSE(pair);
        // For a key file error, where is "the key file " followed by the full path.
        EXPECT_EQ(pair.error().where, "the key file " + c.file.path().string());
    }
    {
        Computer c;
        c.writeRecord("{keyPairStore");
        auto pair = c.load();
        ASSERT_FALSE(pair);
        // For a record error, where is "the settings file " followed by the record's full path.
        EXPECT_EQ(pair.error().where, "the settings file " + c.recordPath().string());
    }
    // The real store's place names its service and account. It is checked on a default-constructed
    // store, with no read made in this test.
    EXPECT_EQ(SecretServiceKeyStore().location(),
              R"(the Secret Service (service "co.quillstream.sonavel-connect", account "pk"))");
}

} // namespace
