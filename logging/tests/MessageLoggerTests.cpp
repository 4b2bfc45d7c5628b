/*
 * Checks the MessageLogger convenience forms by sending each call to a RecordingLogger, which
 * keeps every call to the two five-argument operations as an Entry. Each test calls through a
 * MessageLogger reference and then compares the recorded fields, the kind of operation and the
 * context. A TracingLoggable records the order in which its properties are read. The last test
 * checks that an NSErrorLoggable's message is the error's localizedDescription.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SonavelLogging/LogManager.hpp"
#include "SonavelLogging/Loggable.hpp"
#include "SonavelLogging/MessageLogger.hpp"

using namespace SonavelLogging;
using Foundation::AnyValue;
using Foundation::NSError;
using Foundation::UserInfo;

namespace {

// One recorded call; isError tells which of the two operations received it.
struct Entry {
    bool isError = false;
    std::optional<std::string> domain;
    std::optional<std::int64_t> code;
    std::string message;
    std::optional<Extra> extra;
    Context context;
};

// Overrides only the five-argument operations, so every convenience form lands in entries.
class RecordingLogger final : public MessageLogger {
public:
    void debugLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                  const std::string& message, const std::optional<Extra>& extra, const Context& context) override {
        entries.push_back({false, domain, code, message, extra, context});
    }
    void errorLog(const std::optional<std::string>& domain, std::optional<std::int64_t> code,
                  const std::string& message, const std::optional<Extra>& extra, const Context& context) override {
        entries.push_back({true, domain, code, message, extra, context});
    }
    std::vector<Entry> entries;
};

// Records the order in which its properties are read.
class TracingLoggable final : public Loggable {
public:
    std::string domain() const override {
        reads.push_back("domain");
        return "d";
    }
    std::int64_t code() const override {
        reads.push_back("code");
        return 7;
    }
    std::string message() const override {
        reads.push_back("message");
        return "m";
    }
    UserInfo userInfo() const override {
        reads.push_back("userInfo");
        return {{"k", 1}};
    }
    // Mutable because the Loggable properties are const.
    mutable std::vector<std::string> reads;
};

// A typed error of another module, which joins Foundation::Error through toNSError.
enum class SampleError { first, second };
// The code is the enumerator's underlying value, so SampleError::second logs code 1.
NSError toNSError(SampleError e) {
    return NSError("SonavelLoggingTests.SampleError", static_cast<std::int64_t>(e), "sample failed");
}

} // namespace

TEST(MessageLogger, FourArgumentFormsPassArgumentsUnchangedWithEmptyContext) {
    RecordingLogger logger;
    // The overrides in RecordingLogger hide the base class's other debugLog and errorLog overloads
    // by name, so the convenience forms can only be reached through the base reference.
    MessageLogger& l = logger;
    l.debugLog(std::nullopt, std::nullopt, "plain", std::nullopt);
    // A present domain with code 0 checks that a zero code stays present instead of being treated
    // as absent.
    l.errorLog(std::string("dom"), std::int64_t{0}, "boom", Extra{{"a", "b"}});
    ASSERT_EQ(logger.entries.size(), 2u);

    const auto& d = logger.entries[0];
    EXPECT_FALSE(d.isError);
    EXPECT_FALSE(d.domain.has_value());
    EXPECT_FALSE(d.code.has_value());
    EXPECT_EQ(d.message, "plain");
    EXPECT_FALSE(d.extra.has_value());
    EXPECT_TRUE(d.context.empty());

    const auto& e = logger.entries[1];
    EXPECT_TRUE(e.isError);
    EXPECT_EQ(e.domain, "dom");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.extra, (Extra{{"a", "b"}}));
    EXPECT_TRUE(e.context.empty());
}

TEST(MessageLogger, LoggableIsReadOnceInOrderAndEveryFieldIsPresent) {
    RecordingLogger logger;
    MessageLogger& l = logger;
    TracingLoggable loggable;
    // The braced list becomes the Context, which must reach the operation unchanged.
    l.debugLog(loggable, {"outer", "inner"});
    EXPECT_EQ(loggable.reads, (std::vector<std::string>{"domain", "code", "message", "userInfo"}));
    ASSERT_EQ(logger.entries.size(), 1u);
    const auto& e = logger.entries[0];
    EXPECT_FALSE(e.isError);
    EXPECT_EQ(e.domain, "d");
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(e.message, "m");
    EXPECT_EQ(e.extra, (Extra{{"k", 1}}));
    EXPECT_EQ(e.context, (Context{"outer", "inner"}));
}

TEST(MessageLogger, NSErrorWithEmptyUserInfoAndCodeZeroGivesPresentEmptyExtraAndZeroCode) {
    RecordingLogger logger;
    MessageLogger& l = logger;
    // Code 0 and no user info: the Loggable path must still give a present empty extra and a
    // present zero code.
    l.errorLog(NSErrorLoggable(NSError("co.quillstream.usb-mux", 0, "gone")), {});
    ASSERT_EQ(logger.entries.size(), 1u);
    const auto& e = logger.entries[0];
    EXPECT_TRUE(e.isError);
    ASSERT_TRUE(e.extra.has_value());
    EXPECT_TRUE(e.extra->empty());
    ASSERT_TRUE(e.code.has_value());
    EXPECT_EQ(*e.code, 0);
    EXPECT_EQ(e.message, "gone");
}

TEST(MessageLogger, EachConvenienceReachesTheRightOperation) {
    const NSError err("co.quillstream.sonavel-connect", 5, "x");
    struct Case {
        const char* name;
        // A plain function pointer works because none of the lambdas captures anything.
        void (*call)(MessageLogger&, const NSError&);
        bool isError;
    };
    const Case cases[] = {
        {"debugLog(domain:...)",
         [](MessageLogger& l, const NSError&) { l.debugLog(std::nullopt, 1, "m", std::nullopt); }, false},
        {"errorLog(domain:...)",
         [](MessageLogger& l, const NSError&) { l.errorLog(std::nullopt, 1, "m", std::nullopt); }, true},
        {"debugLog(loggable)", [](MessageLogger& l, const NSError& e) { l.debugLog(NSErrorLoggable(e), {}); }, false},
        {"errorLog(loggable)", [](MessageLogger& l, const NSError& e) { l.errorLog(NSErrorLoggable(e), {}); }, true},
        {"debugLog(NSError)", [](MessageLogger& l, const NSError& e) { l.debugLog(e, {}); }, false},
        {"errorLog(NSError)", [](MessageLogger& l, const NSError& e) { l.errorLog(e, {}); }, true},
        {"log(error)", [](MessageLogger& l, const NSError& e) { l.log(e, {}); }, true},
    };
    // Each case gets a fresh logger, so the single entry can only come from that case's call. The
    // log case passes the NSError where a Foundation::Error is expected.
    for (const auto& c : cases) {
        RecordingLogger logger;
        c.call(logger, err);
        ASSERT_EQ(logger.entries.size(), 1u) << c.name;
        EXPECT_EQ(logger.entries[0].isError, c.isError) << c.name;
    }
}

TEST(MessageLogger, LogOfAnNSErrorKeepsDomainCodeDescriptionUserInfoAndContext) {
    RecordingLogger logger;
    MessageLogger& l = logger;
    const NSError err("co.quillstream.sonavel-connect", 888, "Upload failed", UserInfo{{"path", "/tmp/a.mp3"}});
    // The error is wrapped explicitly, which exercises the nsError() path of log.
    l.log(Foundation::Error(err), {"transfer-taskgroup", "perform"});
    ASSERT_EQ(logger.entries.size(), 1u);
    const auto& e = logger.entries[0];
    EXPECT_TRUE(e.isError);
    EXPECT_EQ(e.domain, "co.quillstream.sonavel-connect");
    EXPECT_EQ(e.code, 888);
    EXPECT_EQ(e.message, "Upload failed");
    EXPECT_EQ(e.extra, (Extra{{"path", "/tmp/a.mp3"}}));
    EXPECT_EQ(e.context, (Context{"transfer-taskgroup", "perform"}));
}

TEST(MessageLogger, LogOfATypedErrorUsesItsNSErrorView) {
    RecordingLogger logger;
    MessageLogger& l = logger;
    l.log(SampleError::second, {"transfer-taskgroup", "prepare"});
    ASSERT_EQ(logger.entries.size(), 1u);
    const auto& e = logger.entries[0];
    EXPECT_TRUE(e.isError);
    EXPECT_EQ(e.domain, "SonavelLoggingTests.SampleError");
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.message, "sample failed");
    EXPECT_EQ(e.context, (Context{"transfer-taskgroup", "prepare"}));
}

TEST(NSErrorLoggable, MessageIsTheLocalizedDescription) {
    const NSError withText("d", 3, "explicit text");
    // With an empty description argument, the text comes from the user info under
    // NSLocalizedDescriptionKey.
    const NSError fromUserInfo("d", 3, {}, UserInfo{{Foundation::NSLocalizedDescriptionKey, "from user info"}});
    // With no description at all, localizedDescription falls back to generic text built from the
    // domain and the code.
    const NSError generic("co.quillstream.usb-mux", 42);
    for (const auto* e : {&withText, &fromUserInfo, &generic}) {
        EXPECT_EQ(message(*e), e->localizedDescription());
        EXPECT_EQ(NSErrorLoggable(*e).message(), e->localizedDescription());
    }
    EXPECT_EQ(message(fromUserInfo), "from user info");
    EXPECT_EQ(message(generic), "The operation couldn\u2019t be completed. (co.quillstream.usb-mux error 42.)");
    // A negative code and a floating-point user info value must pass through unchanged.
    const NSErrorLoggable l(NSError("d", -9, "t", UserInfo{{"n", 2.5}}));
    EXPECT_EQ(l.domain(), "d");
    EXPECT_EQ(l.code(), -9);
    EXPECT_EQ(l.userInfo(), (UserInfo{{"n", 2.5}}));
}
