#pragma once
// For a suite's main() or a tool that needs an Avahi daemon: the whole program runs again inside
// a network and mount namespace of its own (scripts/avahi-netns.sh), which sets
// SONAVEL_AVAHI_NETNS inside, or SONAVEL_AVAHI_NETNS_SKIP with the reason where none can be made
// (the tests then skip with it). Listing the tests needs no namespace.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace TestSupport {

// Runs this program again inside the namespace (scripts/avahi-netns.sh under `sourceDir`) unless
// it runs there already, or was told why none can be made (SONAVEL_AVAHI_NETNS_SKIP). Returns only
// when it did not run again: true, or false when the script could not be started (said on
// standard error).
inline bool enterAvahiNamespace(const std::string& sourceDir, int argc, char** argv) {
    if (std::getenv("SONAVEL_AVAHI_NETNS") || std::getenv("SONAVEL_AVAHI_NETNS_SKIP")) return true;
    const std::string script = sourceDir + "/scripts/avahi-netns.sh";
    std::vector<char*> args{const_cast<char*>(script.c_str())};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(script.c_str(), args.data());
    std::perror("cannot run scripts/avahi-netns.sh");
    return false;
}

#ifdef SONAVEL_SOURCE_DIR // a suite's main()
inline int runTestsInAvahiNamespace(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) listing = listing || std::string(argv[i]).starts_with("--gtest_list_tests");
    if (!listing && !enterAvahiNamespace(SONAVEL_SOURCE_DIR, argc, argv)) return 1;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
#endif

// Empty inside the namespace; otherwise why a test that needs it cannot run here:
//     if (const auto why = TestSupport::whyNoAvahiNamespace(); !why.empty()) GTEST_SKIP() << why;
inline std::string whyNoAvahiNamespace() {
    const char* inside = std::getenv("SONAVEL_AVAHI_NETNS");
    if (inside && std::string(inside) == "inside") return {};
    const char* why = std::getenv("SONAVEL_AVAHI_NETNS_SKIP");
    return std::string("no private network namespace with an Avahi daemon: ") +
           (why ? why : "not started through scripts/avahi-netns.sh");
}

} // namespace TestSupport
