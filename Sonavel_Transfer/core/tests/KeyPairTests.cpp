// Where the key pair comes from and when a new one is made: the Secret Service's answers are
// scripted here (the real daemon is checked by scripts/key-pair-stores.sh); the key file and the
// location record are real files.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Noise/CryptoFunctions.hpp"
#include "Sonavel_Transfer/identity/KeyPair.hpp"
#include "TestSupport/TempDir.hpp"

namespace fs = std::filesystem;
using namespace Sonavel_Transfer;
using Foundation::Data;
using Code = KeyPairError::Code;

namespace {

// A Secret Service whose answers the test sets.
class ScriptedStore : public KeyStore {
public:
    std::expected<std::optional<Data>, KeyPairError> answer = std::optional<Data>{};
    std::optional<KeyPairError> writeFailure;
    std::optional<Data> written;
    int reads = 0;

    std::expected<std::optional<Data>, KeyPairError> read() override {
        ++reads;
        if (written) return std::optional<Data>(*written);
        return answer;
    }
    std::expected<void, KeyPairError> write(std::span<const std::uint8_t> key) override {
        if (writeFailure) return std::unexpected(*writeFailure);
        written = Data(key);
        return {};
    }
};

Data bytes(std::size_t n, std::uint8_t fill) { return Data(std::vector<std::uint8_t>(n, fill)); }

Data publicOf(std::span<const std::uint8_t> secret) { return *Noise::DHFunctions::C25519{}.generatePublicKey(secret); }

std::string fileContent(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Computer {
    TestSupport::TempDir tmp{"sonavel-keys"};
    ScriptedStore secretService;
    KeyFileStore file{tmp.path() / "data" / "Sonavel" / "keys" / "pk"};
    KeyLocationRecord record{tmp.path() / "config" / "sonavel-transfer" / "key-location.json"};
    fs::path recordPath() const { return tmp.path() / "config" / "sonavel-transfer" / "key-location.json"; }

    std::expected<Noise::KeyPair, KeyPairError> load() { return loadKeyPair(secretService, file, record); }
    void writeKeyFile(const std::string& content, mode_t mode = 0600) {
        fs::create_directories(file.path().parent_path());
        ::chmod(file.path().parent_path().c_str(), 0700);
        std::ofstream(file.path(), std::ios::binary) << content;
        ::chmod(file.path().c_str(), mode);
    }
    void writeRecord(const std::string& content) {
        fs::create_directories(recordPath().parent_path());
        ::chmod(recordPath().parent_path().c_str(), 0700);
        std::ofstream(recordPath(), std::ios::binary) << content;
    }
};

const KeyPairError unavailable{Code::secretServiceUnavailable, "no bus"};
const KeyPairError locked{Code::secretServiceFailed, "locked"};

TEST(KeyPairLoad, FirstLaunchUsesTheSecretServiceAndRecordsIt) {
    {
        SCOPED_TRACE("nothing stored: a new key goes into the Secret Service");
        Computer c;
        auto pair = c.load();
        ASSERT_TRUE(pair) << pair.error().message;
        ASSERT_TRUE(c.secretService.written);
        EXPECT_EQ(pair->secretKey, *c.secretService.written);
        EXPECT_EQ(pair->publicKey, publicOf(pair->secretKey));
        EXPECT_EQ(fileContent(c.recordPath()), R"({"keyPairStore":"secret-service"})");
        EXPECT_FALSE(fs::exists(c.file.path()));
        auto again = c.load();
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *pair);
    }
    {
        SCOPED_TRACE("a stored key is read, not replaced");
        Computer c;
        c.secretService.answer = std::optional<Data>(bytes(32, 7));
        auto pair = c.load();
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(pair->secretKey, bytes(32, 7));
        EXPECT_EQ(pair->publicKey, publicOf(bytes(32, 7)));
        EXPECT_FALSE(c.secretService.written);
    }
    {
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
    c.secretService.answer = std::unexpected(unavailable);
    auto pair = c.load();
    ASSERT_TRUE(pair) << pair.error().message;
    struct stat info {};
    ASSERT_EQ(::lstat(c.file.path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::lstat(c.file.path().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(fileContent(c.file.path()), std::string(pair->secretKey.begin(), pair->secretKey.end()));
    EXPECT_EQ(fileContent(c.recordPath()), R"({"keyPairStore":"file"})");

    // Later launches read the file only, even once a Secret Service answers.
    c.secretService.answer = std::optional<Data>(bytes(32, 9));
    const int readsBefore = c.secretService.reads;
    auto again = c.load();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *pair);
    EXPECT_EQ(c.secretService.reads, readsBefore);
}

TEST(KeyPairLoad, FailuresAreErrorsAndNeverANewKey) {
    struct Row {
        const char* name;
        std::optional<std::string> record;  // the record file's content, nullopt for none
        std::optional<std::string> keyFile; // the key file's content
        mode_t keyFileMode = 0600;
        std::expected<std::optional<Data>, KeyPairError> secretService = std::optional<Data>{};
        std::optional<KeyPairError> writeFailure;
        Code expected;
    };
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
        {"recorded file, readable by others", R"({"keyPairStore":"file"})", std::string(32, 'k'), 0644,
         std::optional<Data>{}, std::nullopt, Code::keyFileFailed},
        {"record that is not JSON", "{keyPairStore", std::nullopt, 0600, std::optional<Data>{}, std::nullopt,
         Code::settingsFailed},
        {"record naming another store", R"({"keyPairStore":"cloud"})", std::nullopt, 0600, std::optional<Data>{},
         std::nullopt, Code::settingsFailed},
        {"record of the wrong type", R"(["file"])", std::nullopt, 0600, std::optional<Data>{}, std::nullopt,
         Code::settingsFailed},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        Computer c;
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

TEST(KeyPairLoad, AKeyFileBehindALinkOrInAnOpenFolderIsRefused) {
    {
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
        SCOPED_TRACE("a deleted key file under a file record gives a new identity in a new file");
        Computer c;
        c.writeRecord(R"({"keyPairStore":"file"})");
        auto pair = c.load();
        ASSERT_TRUE(pair) << pair.error().message;
        EXPECT_EQ(fileContent(c.file.path()).size(), 32u);
        EXPECT_EQ(c.secretService.reads, 0);
    }
}

} // namespace
