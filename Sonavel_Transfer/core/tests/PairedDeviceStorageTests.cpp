// The paired-device store: names, adding, removing, reloading, what lies on disk, and what an
// unreadable index does (nothing is lost). The folder is also checked by Python.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Foundation/Text.hpp"
#include "Sonavel_Transfer/store/PairedDeviceStorage.hpp"
#include "TestSupport/Process.hpp"
#include "SystemLog/SystemLog.hpp"
#include "TestSupport/TempDir.hpp"

namespace fs = std::filesystem;
using namespace Sonavel_Transfer;
using Device = PairedDeviceStorage::Device;
using PushToken = PairedDeviceStorage::PushToken;
using Foundation::UUID;

namespace {

// Builds a test identifier whose first byte is 0xAB, last byte is n and all other bytes are zero,
// so id(1) prints as AB000000-0000-0000-0000-000000000001, as the index check below expects; n is
// cut to one byte, so id(1) and id(257) are the same identifier.
UUID id(int n) {
    std::array<std::uint8_t, 16> bytes{};
    bytes[0] = 0xAB;
    bytes[15] = static_cast<std::uint8_t>(n);
    return UUID(bytes);
}

// Keeps the names in the list's own order, so comparing the result also checks the store's sort
// order.
std::vector<std::string> names(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(d.name);
    return out;
}

// Reads the whole file as raw bytes; a missing or unopenable file gives an empty string, because
// the stream simply fails.
std::string content(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Fixture over one temp folder. The members must stay in this order: store is initialized by
// open(), which reads directory, so directory has to be declared above store. Entry files and the
// index live in the DiscoveredDevices subfolder.
struct Store {
    TestSupport::TempDir tmp{"sonavel-store"};
    fs::path directory = tmp.path() / "Support" / "Sonavel" / "SavedDevices";
    fs::path folder = directory / "DiscoveredDevices";
    std::shared_ptr<PairedDeviceStorage> store = open();

    // Each call makes a new store instance over the same directory, which is how tests act out
    // another launch; a failure is recorded without stopping the test and gives nullptr, so
    // callers ASSERT on the result.
    std::shared_ptr<PairedDeviceStorage> open() {
        auto made = PairedDeviceStorage::make(directory);
        EXPECT_TRUE(made) << made.error().message;
        return made ? *made : nullptr;
    }
    // Tests find files by key rather than by the hashed file name; the index is stored under the
    // key "index".
    fs::path file(const std::string& key) const { return folder / DiskCache::fileName(key); }
    // Uses the upper-case uuidString as the key, and keys are case-sensitive, as the lower-case
    // check further down shows.
    fs::path file(const UUID& identifier) const { return file(identifier.uuidString()); }
    // Adds with a token made from the requested name ("u-" + name, "d-" + name), so a step can
    // check the token. Returns the device the store reports, with its cleaned and unique name, or
    // a default Device after a recorded failure.
    Device add(const UUID& identifier, const std::string& name) {
        auto added = store->add(identifier, name, PushToken{"u-" + name, "d-" + name});
        EXPECT_TRUE(added) << added.error().message;
        return added ? *added : Device{};
    }
};

TEST(PairedDeviceStorage, UniqueNames) {
    // Gives each stored name its own identifier, 1 upward, and an empty token, since uniqueName
    // only looks at names.
    auto list = [](std::vector<std::string> ns) {
        std::vector<Device> out;
        int n = 0;
        for (auto& name : ns) out.push_back(Device{id(++n), name, {}});
        return out;
    };
    struct Row {
        const char* requested;
        long long suffix;
        std::vector<std::string> stored;
        const char* expected;
    };
    // From the rows: a free name is kept, and a taken one gets " N", with the lowest free N from
    // 2, so "Kitchen 3" being taken still gives "Kitchen 2". The check is case-sensitive. "Phone
    // 2" is treated as a base name, so it becomes "Phone 2 2". The suffix argument is a starting
    // number where 1 means no number: 3 gives "Phone 3" even when nothing is stored, and 0 or -5
    // act like 1.
    const Row table[] = {
        {"Kitchen", 1, {}, "Kitchen"},
        {"Phone", 1, {"Phone", "Phone 2"}, "Phone 3"},
        {"Phone 2", 1, {"Phone 2"}, "Phone 2 2"},
        {"phone", 1, {"Phone"}, "phone"},
        {"Kitchen", 1, {"Kitchen 2"}, "Kitchen"},
        {"Kitchen", 1, {"Kitchen", "Kitchen 3"}, "Kitchen 2"},
        {"", 1, {""}, " 2"},
        {"Phone", 0, {}, "Phone"},
        {"Phone", 3, {}, "Phone 3"},
        {"Phone", -5, {"Phone"}, "Phone 2"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.requested);
        EXPECT_EQ(PairedDeviceStorage::uniqueName(row.requested, row.suffix, list(row.stored)), row.expected);
    }
}

TEST(PairedDeviceStorage, AddRemoveReloadAndPublish) {
    Store s;
    ASSERT_TRUE(s.store);
    EXPECT_TRUE(s.store->devices().empty());
    EXPECT_FALSE(s.store->contains(id(1)));
    std::vector<std::vector<std::string>> published;
    // The test expects one publication of the empty list when the subscription starts, then one
    // for each step; expectedPublished below starts with that empty list.
    auto subscription =
        s.store->devicesPublisher().subscribe([&](const std::vector<Device>& d) { published.push_back(names(d)); });

    // Each step is an add or a remove, followed by the full listing expected after it.
    struct Step {
        const char* action; // "add" or "remove"
        int identifier;
        const char* name;
        const char* storedName;
        std::vector<std::string> listed;
    };
    const Step steps[] = {
        {"add", 1, "Phone", "Phone", {"Phone"}},
        {"add", 2, "Phone", "Phone 2", {"Phone", "Phone 2"}},
        {"add", 3, "Phone", "Phone 3", {"Phone", "Phone 2", "Phone 3"}},
        {"add", 4, "phone", "phone", {"Phone", "Phone 2", "Phone 3", "phone"}},
        // An identifier already stored: its own old name counts as taken.
        {"add", 1, "Phone", "Phone 4", {"Phone 2", "Phone 3", "Phone 4", "phone"}},
        {"remove", 2, "", "", {"Phone 3", "Phone 4", "phone"}},
        // Not stored: the index is written unchanged and an equal list published.
        {"remove", 9, "", "", {"Phone 3", "Phone 4", "phone"}},
    };
    std::vector<std::vector<std::string>> expectedPublished{{}};
    // After every step, reloadDevices() must equal devices(), which shows that the step reached
    // the disk and that no reload drifts from the list held in memory.
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.action) + " " + std::to_string(step.identifier));
        if (std::string(step.action) == "add") {
            const auto device = s.add(id(step.identifier), step.name);
            EXPECT_EQ(device.identifier, id(step.identifier));
            EXPECT_EQ(device.name, step.storedName);
            EXPECT_EQ(device.token, (PushToken{std::string("u-") + step.name, std::string("d-") + step.name}));
            EXPECT_TRUE(s.store->contains(id(step.identifier)));
        } else {
            // A remove must also delete the entry's own file, which the next line but one checks.
            ASSERT_TRUE(s.store->remove(id(step.identifier)));
            EXPECT_FALSE(s.store->contains(id(step.identifier)));
            EXPECT_FALSE(fs::exists(s.file(id(step.identifier))));
        }
        // Every step publishes once, the remove of an unknown identifier included, so published
        // must match this list entry for entry.
        expectedPublished.push_back(step.listed);
        EXPECT_EQ(names(s.store->devices()), step.listed);
        EXPECT_EQ(s.store->reloadDevices(), s.store->devices());
    }
    EXPECT_EQ(published, expectedPublished);

    // The index holds each identifier once.
    const auto index = nlohmann::json::parse(content(s.file("index")))["object"];
    EXPECT_EQ(index, nlohmann::json::parse(R"(["AB000000-0000-0000-0000-000000000001",
        "AB000000-0000-0000-0000-000000000003", "AB000000-0000-0000-0000-000000000004"])"));

    // Another launch reads the same phones back.
    const auto before = s.store->devices();
    // s.open() makes a second instance; s.store remains the first one, which the reload check
    // below still uses.
    auto reopened = s.open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->devices(), before);
    // reloadDevices() does not publish.
    const auto count = published.size();
    (void)s.store->reloadDevices();
    EXPECT_EQ(published.size(), count);
}

// Names are compared by their NFC form, then by code point. So upper-case ASCII sorts before
// lower-case, with no case folding, and a name starting with a four-byte UTF-8 character sorts
// after one starting with a three-byte character. The stored names keep the exact bytes they were
// added with: normalization affects only the order.
TEST(PairedDeviceStorage, OrderIsNFCThenCodePoints) {
    Store s;
    const std::vector<std::string> requested = {"alpha",
                                                "Zed",
                                                "Bob",
                                                "e\xCC\x81"
                                                "clair",
                                                "\xC3\xA9"
                                                "cole",
                                                "\xF0\x9D\x90\x80"
                                                "math",
                                                "\xEF\xBD\x81wide",
                                                "Zoe"};
    int n = 0;
    for (const auto& name : requested) s.add(id(++n), name);
    EXPECT_EQ(names(s.store->devices()), (std::vector<std::string>{"Bob", "Zed", "Zoe", "alpha",
                                                                   "e\xCC\x81"
                                                                   "clair",
                                                                   "\xC3\xA9"
                                                                   "cole",
                                                                   "\xEF\xBD\x81wide",
                                                                   "\xF0\x9D\x90\x80"
                                                                   "math"}));
}

// Each row overwrites one file, reloads, then writes back both the index and Two's file. Only
// those two files are ever changed, so each row starts from the same three phones.
TEST(PairedDeviceStorage, WhatIsListedAndWhatIsSkipped) {
    Store s;
    s.add(id(1), "One");
    s.add(id(2), "Two");
    s.add(id(3), "Three");
    struct Row {
        const char* name;
        std::string key;     // the file to overwrite
        std::string content; // its new content
        std::vector<std::string> listed;
    };
    const std::string one = id(1).uuidString(), two = id(2).uuidString();
    // A record without a token, or with a name that is not a string, or that is not JSON, drops
    // only that phone. Extra members are ignored. Malformed index elements are skipped while the
    // others still load; Three is missing from that index, so it is not listed. A lower-case index
    // element still finds One's entry.
    const Row table[] = {
        {"a record without token", two, R"({"object":{"identifier":")" + two + R"(","name":"Two"}})", {"One", "Three"}},
        {"a record of the wrong type",
         two,
         R"({"object":{"identifier":")" + two + R"(","name":2,"token":{"user":"u","device":"d"}}})",
         {"One", "Three"}},
        {"a record that is not JSON", two, "{\"object\":", {"One", "Three"}},
        {"a record with more members",
         two,
         R"({"object":{"extra":1,"name":"Two","token":{"device":"d","user":"u","x":0},"identifier":")" + two + R"("}})",
         {"One", "Three", "Two"}},
        {"an index with a malformed element",
         "index",
         R"({"object":[")" + one + R"(",17,"not-a-uuid",")" + two + R"("]})",
         {"One", "Two"}},
        {"an index with an element in lower case",
         "index",
         R"({"object":[")" + Foundation::asciiLowercased(one) + R"("]})",
         {"One"}},
    };
    const auto originalIndex = content(s.file("index"));
    const auto originalTwo = content(s.file(id(2)));
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::ofstream(row.key == "index" ? s.file("index") : s.file(row.key), std::ios::binary) << row.content;
        EXPECT_EQ(names(s.store->reloadDevices()), row.listed);
        std::ofstream(s.file("index"), std::ios::binary) << originalIndex;
        std::ofstream(s.file(id(2)), std::ios::binary) << originalTwo;
    }

    // An entry whose identifier is not in the index is never listed.
    std::ofstream(s.file("index"), std::ios::binary) << R"({"object":[")" + one + R"("]})";
    EXPECT_EQ(names(s.store->reloadDevices()), std::vector<std::string>{"One"});
    EXPECT_FALSE(s.store->contains(id(2)));
    // An index element without a readable entry is never listed either.
    fs::remove(s.file(id(1)));
    EXPECT_TRUE(s.store->reloadDevices().empty());
    EXPECT_FALSE(s.store->contains(id(1)));
}

// A phone's file that a plain JSON reader would choke on (nesting deep enough to exhaust the
// stack, more than a phone list could need) is left out with a log line naming the phone; the
// other phones load, and a large but well-formed record still reads.
TEST(PairedDeviceStorage, AFileThatCannotBeReadCostsOnlyItsPhone) {
    Store s;
    s.add(id(1), "One");
    s.add(id(2), "Two");
    s.add(id(3), "Three");
    const std::string two = id(2).uuidString();
    std::string manyMembers =
        R"({"object":{"identifier":")" + two + R"(","name":"Two","token":{"user":"u","device":"d"})";
    // Makes the record wide but flat: 20,000 extra members after the valid fields, which must
    // still load.
    for (int i = 0; i < 20000; ++i) manyMembers += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
    manyMembers += "}}";
    struct Row {
        const char* name;
        std::string content;
        std::vector<std::string> listed;
    };
    const Row table[] = {
        {"400 KB of nested arrays",
         R"({"object":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
         {"One", "Three"}},
        {"nested objects past the depth limit",
         [] {
             std::string deep;
             for (int i = 0; i < 300; ++i) deep += R"({"a":)";
             deep += "1" + std::string(300, '}');
             return R"({"object":{"identifier":"x","name":"Two","token":)" + deep + "}}";
         }(),
         {"One", "Three"}},
        {"2 MiB, past the size cap",
         R"({"object":{"identifier":")" + two + R"(","name":"Two","token":{"user":")" + std::string(2 << 20, 'u') +
             R"(","device":"d"}}})",
         {"One", "Three"}},
        {"20,000 members besides the record", manyMembers, {"One", "Three", "Two"}},
    };
    const auto original = content(s.file(id(2)));
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::ofstream(s.file(id(2)), std::ios::binary) << row.content;
        // The recorder is made inside the loop, so each row checks only what its own reload
        // logged.
        SystemLog::MemoryRecorder log;
        EXPECT_EQ(names(s.store->reloadDevices()), row.listed);
        const auto messages = log.messages("co.quillstream.");
        const bool logged = std::any_of(messages.begin(), messages.end(),
                                        [&](const std::string& m) { return m.find(two) != std::string::npos; });
        // A row listing two phones dropped Two, and one of the messages must contain Two's
        // identifier. A row listing all three must log nothing about Two.
        EXPECT_EQ(logged, row.listed.size() == 2) << "a phone left out is logged, one read is not";
        std::ofstream(s.file(id(2)), std::ios::binary) << original; // readable again for the next row
    }
}

// Each row starts a fresh store with two phones, then spoils the index in one of four ways: bad
// JSON, a non-array "object", no "object" member, or a folder in its place.
TEST(PairedDeviceStorage, AnUnreadableIndexIsNeverReplaced) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    const Row table[] = {
        {"not JSON", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << R"({"object":["AB00)"; }},
        {"not a list", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << R"({"object":{"a":1}})"; }},
        {"no object member", [](const fs::path& p) { std::ofstream(p, std::ios::binary) << R"(["x"])"; }},
        {"a folder",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Store s;
        s.add(id(1), "One");
        s.add(id(2), "Two");
        row.spoil(s.file("index"));
        const auto spoiled = fs::is_regular_file(s.file("index")) ? content(s.file("index")) : std::string("dir");
        const auto listed = s.store->devices();

        // With the index unknown, an add must fail with some error other than notFound, before any
        // entry file is written.
        auto added = s.store->add(id(3), "Three", PushToken{"u", "d"});
        ASSERT_FALSE(added);
        EXPECT_NE(added.error().kind, PairedDeviceStorage::Error::Kind::notFound);
        EXPECT_FALSE(fs::exists(s.file(id(3)))) << "nothing written before the index was known";
        // A remove fails too, and One's file stays on disk.
        auto removed = s.store->remove(id(1));
        ASSERT_FALSE(removed);
        EXPECT_TRUE(fs::exists(s.file(id(1))));
        EXPECT_EQ(fs::is_regular_file(s.file("index")) ? content(s.file("index")) : std::string("dir"), spoiled);
        EXPECT_EQ(s.store->devices(), listed) << "nothing republished";
        // Reading still gives no phones, never a failure.
        EXPECT_TRUE(s.store->storedIdentifiers().empty());
        EXPECT_FALSE(s.store->contains(id(1)));
    }
}

TEST(PairedDeviceStorage, FailedWritesChangeNothingListed) {
    Store s;
    s.add(id(1), "One");
    // A folder where the new phone's file would go: its write fails, and the index stays.
    fs::create_directory(s.file(id(2)));
    const auto index = content(s.file("index"));
    auto added = s.store->add(id(2), "Two", PushToken{"u", "d"});
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, PairedDeviceStorage::Error::Kind::writeFailed);
    EXPECT_EQ(content(s.file("index")), index);
    EXPECT_EQ(names(s.store->devices()), std::vector<std::string>{"One"});
    // No dot-named file may remain in the folder after the failed write.
    for (const auto& entry : fs::directory_iterator(s.folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "a temporary file left behind";
}

TEST(PairedDeviceStorage, FilesOnDiskAndTextsThatAreNotUTF8) {
    Store s;
    // Each of the two invalid bytes becomes the same three-byte sequence, in the name and in both
    // token parts, since the tokens are built from the raw name.
    const auto device = s.add(id(7), std::string("Bad \xFF\xFE name"));
    EXPECT_EQ(device.name, "Bad \xEF\xBF\xBD\xEF\xBF\xBD name");
    EXPECT_EQ(names(s.store->devices()), std::vector<std::string>{device.name});
    const auto text = content(s.file(id(7)));
    // The exact bytes on disk: an "object" wrapper holding identifier, name and token (user, then
    // device), in that order, with no whitespace.
    EXPECT_EQ(text, R"({"object":{"identifier":"AB000000-0000-0000-0000-000000000007","name":"Bad )"
                    "\xEF\xBF\xBD\xEF\xBF\xBD"
                    R"( name","token":{"user":"u-Bad )"
                    "\xEF\xBF\xBD\xEF\xBF\xBD"
                    R"( name","device":"d-Bad )"
                    "\xEF\xBF\xBD\xEF\xBF\xBD"
                    R"( name"}}})");
    // The file name for the key "index" is a fixed 32-hex-digit value, so the file can be found on
    // disk by other readers.
    EXPECT_EQ(DiskCache::fileName("index"), "6A992D5529F459A44FEE58C733255E86");
    EXPECT_NE(DiskCache::fileName(Foundation::asciiLowercased(id(7).uuidString())), s.file(id(7)).filename());
    struct stat info {};
    ASSERT_EQ(::stat(s.file(id(7)).c_str(), &info), 0);
    // Only the owner may read or write the entry file, and only the owner may open the folder
    // checked below.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The store gives entry files this fixed modification time, not the time of the write.
    EXPECT_EQ(info.st_mtime, 2144448000);
    ASSERT_EQ(::stat(s.folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A store written before names were cleaned where they enter (or edited by hand) holds names as
// a phone sent them: they are cleaned as they are read, so the list shows and the unique-name
// rule compares cleaned names only. The file itself is left as it is.
TEST(PairedDeviceStorage, NamesInTheFilesAreCleanedOnLoad) {
    struct Row {
        const char* name;
        std::string jsonName; // as the record's JSON string holds it
        std::string listed;
    };
    const std::string ellipsis = "\xE2\x80\xA6";
    // From the rows: line breaks and runs of spaces become one space and the ends are trimmed; a
    // tab plus a control character become one space; DEL and the override character are dropped. A
    // thousand 'a's load as nameLengthLimit + 19 'a's plus an ellipsis.
    const Row table[] = {
        {"line breaks and spaces", R"(  Anna's\nPhone\r\n)", "Anna's Phone"},
        {"a tab and control characters", R"(Den\t\u0001Radio\u007f)", "Den Radio"},
        {"a right-to-left override",
         "\xE2\x80\xAE"
         "enohP",
         "enohP"},
        {"a forged log line", R"(Kitchen\n2026-12-13 error: something)", "Kitchen 2026-12-13 error: something"},
        {"a thousand characters", std::string(1000, 'a'),
         std::string(Foundation::nameLengthLimit + 19, 'a') + ellipsis},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Store s;
        // Adding first creates the index and the entry. The entry is then overwritten with the raw
        // record, and jsonName goes in unescaped, so "\n" in it is a JSON escape.
        s.add(id(1), "Placeholder");
        const std::string record = R"({"object":{"identifier":")" + id(1).uuidString() + R"(","name":")" +
                                   row.jsonName + R"(","token":{"user":"u","device":"d"}}})";
        std::ofstream(s.file(id(1)), std::ios::binary) << record;

        // A new instance reads the file from scratch, so the cleaning here happens on load.
        auto reopened = s.open();
        ASSERT_TRUE(reopened);
        EXPECT_EQ(names(reopened->devices()), std::vector<std::string>{row.listed});
        EXPECT_EQ(names(reopened->reloadDevices()), std::vector<std::string>{row.listed});
        EXPECT_EQ(content(s.file(id(1))), record) << "reading writes nothing";
        // A loaded name longer than nameLengthLimit cannot be requested as a new name, so the
        // uniqueness check is skipped for it.
        if (row.listed.size() > Foundation::nameLengthLimit) continue; // longer than a new name may be
        // A new phone of the shown name is told apart from it.
        auto added = reopened->add(id(2), row.listed, PushToken{"u", "d"});
        ASSERT_TRUE(added) << added.error().message;
        EXPECT_EQ(added->name, row.listed + " 2");
    }
}

// A name is cleaned as it is added, too, and a name of the longest kind keeps its number.
TEST(PairedDeviceStorage, NamesAreCleanedAsTheyAreAdded) {
    Store s;
    EXPECT_EQ(s.add(id(1), " Hall\n\u202Ephone\t").name, "Hall phone");
    EXPECT_EQ(s.add(id(2), "Hall phone").name, "Hall phone 2");
    const std::string longest(Foundation::nameLengthLimit, 'x');
    // limit + 2 characters are cut to limit - 1 'x's plus the ellipsis, limit characters in all.
    EXPECT_EQ(s.add(id(3), longest + "yz").name, longest.substr(1) + "\xE2\x80\xA6");
    EXPECT_EQ(s.add(id(4), longest).name, longest);
    // A clash with a name at the limit gets " 2" added past the limit, so the number is never cut
    // off.
    EXPECT_EQ(s.add(id(5), longest).name, longest + " 2");
    auto reopened = s.open();
    ASSERT_TRUE(reopened);
    // The ellipsis sorts after 'x' by code point, so the cut name comes last, after both
    // full-length ones.
    EXPECT_EQ(names(reopened->devices()),
              (std::vector<std::string>{"Hall phone", "Hall phone 2", longest, longest + " 2",
                                        longest.substr(1) + "\xE2\x80\xA6"}));
}

TEST(PairedDeviceStorage, AFolderThatCannotBeMadeFailsTheStore) {
    TestSupport::TempDir tmp("sonavel-store");
    // A regular file named Sonavel stands where a parent folder must be created, so make() fails
    // with a message.
    const auto blocker = tmp.write("Sonavel", "a file where a folder should be");
    auto made = PairedDeviceStorage::make(blocker / "SavedDevices");
    ASSERT_FALSE(made);
    EXPECT_FALSE(made.error().message.empty());
}

TEST(PairedDeviceStorage, PythonReadsTheFolderTheSameWay) {
    Store s;
    // "Zed" twice, so one is stored as "Zed 2". The last name adds a quote, a backslash and a tab,
    // so both readers must agree on JSON escaping.
    const std::vector<std::string> requested = {"Zed",
                                                "alpha",
                                                "Bob",
                                                "e\xCC\x81tude",
                                                "\xC3\xA9tage",
                                                "\xF0\x9D\x92\x9C"
                                                "script",
                                                "\xC3\x85"
                                                "ngstr\xC3\xB6m",
                                                "A\xCC\x8A"
                                                "b",
                                                "Zed",
                                                "caf\xC3\xA9 \"quoted\" \\ tab\t"};
    nlohmann::json identifiers = nlohmann::json::array();
    int n = 0;
    for (const auto& name : requested) {
        s.add(id(++n), name);
        identifiers.push_back(id(n).uuidString());
    }
    // Removing id 3 and erasing element 2 match, since identifiers start at 1; the expected
    // identifiers keep the order they were added in.
    s.store->remove(id(3));
    identifiers.erase(2);
    // Names are taken in the store's listing order, and the script must produce the same list from
    // the folder alone.
    nlohmann::json expected{{"names", names(s.store->devices())}, {"identifiers", identifiers}};
    const auto expectedFile = s.tmp.write("expected.json", expected.dump());
    // stderr is merged into the output so that a failing script shows its message; success is
    // exactly "ok" and status 0.
    const auto result = TestSupport::run("python3 " +
                                         TestSupport::quoted(SONAVEL_SOURCE_DIR "/Sonavel_Transfer/core/tests/scripts/"
                                                                                "check-store-folder.py") +
                                         " " + TestSupport::quoted(s.folder.string()) + " " +
                                         TestSupport::quoted(expectedFile.string()) + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "ok\n");
}

} // namespace
