#pragma once
// A program run by a test, without a shell: its arguments go to it as they are. Its standard
// output (and, if asked, standard error) is read through a pipe by a thread of its own, so that
// it never blocks on a full pipe; the test waits for lines with a deadline and ends it with
// SIGTERM, then SIGKILL once a bound has passed. The destructor does the same, so a failed test
// leaves nothing running. Standard input is empty, a stream the test writes, or a file; the test
// may hand over descriptors of its own besides (a socket at 3, say). The program starts with no
// signal blocked or ignored, and gets no other descriptor of the test's (the support's own are
// close-on-exec, and so must the test's be).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace TestSupport {

// How a program ended.
struct ExitStatus {
    int code = -1;  // its exit code; -1 when a signal ended it
    int signal = 0; // the signal that ended it; 0 when it exited

    static ExitStatus exited(int code) { return {code, 0}; }
    static ExitStatus killedBy(int signal) { return {-1, signal}; }
    // "exit code 3", "signal 9 (Killed)"
    std::string describe() const;
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class ChildProcess {
public:
    struct Options {
        // Variables for the program, "NAME=VALUE"; each replaces a variable of the same name.
        std::vector<std::string> environment{};
        // Start from an empty environment instead of the test's own.
        bool clearEnvironment = false;
        // Standard error goes into the output pipe too; otherwise it is the test's own.
        bool mergeStandardError = false;
        // Standard input is a stream the test writes with write(); otherwise /dev/null.
        bool standardInput = false;
        // Standard input read from this file (or folder), opened read-only, in the place of
        // /dev/null; not with standardInput. A file that cannot be opened keeps it from starting.
        std::string standardInputFile{};
        // Descriptors of the test the program gets too, each at the number `as` (3 or more;
        // `fd` may be that number already). The test's own stays open: the test closes it.
        struct Descriptor {
            int fd;
            int as;
        };
        std::vector<Descriptor> descriptors{};
    };

    // argv[0] is the program: a path, or a name looked up in PATH.
    explicit ChildProcess(std::vector<std::string> argv);
    ChildProcess(std::vector<std::string> argv, Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // Why it did not start (empty when it did).
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    // True from its start until it is reaped.
    bool running() const { return pid_ > 0 && !reaped_; }

    // The next line of output for which `match` holds, without its newline; the lines before it
    // are passed over. When none comes before the deadline, or the output ends first, a message
    // that names the program, what was awaited and its output so far.
    std::expected<std::string, std::string> waitForLine(const std::function<bool(std::string_view)>& match,
                                                        std::string_view what,
                                                        std::chrono::milliseconds timeout = defaultWait);
    std::expected<std::string, std::string> waitForLineStartingWith(std::string_view prefix,
                                                                    std::chrono::milliseconds timeout = defaultWait);
    std::expected<std::string, std::string> waitForLineContaining(std::string_view text,
                                                                  std::chrono::milliseconds timeout = defaultWait);
    // The next line, whatever it is.
    std::expected<std::string, std::string> readLine(std::chrono::milliseconds timeout = defaultWait);

    // Everything read from it so far.
    std::string output() const;

    // Writes to its standard input (Options::standardInput); false when it no longer reads.
    bool write(std::string_view text);
    void closeInput();

    // Waits for it to end by itself: its exit status, with all it printed read. A message with
    // its output so far when the deadline passes first (it is left running).
    std::expected<ExitStatus, std::string> wait(std::chrono::milliseconds timeout = defaultWait);
    // Ends it: SIGTERM, then SIGKILL when it is still there after `grace`. Its exit status
    // (the earlier one when it had already ended).
    ExitStatus stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Sends it a signal; false when it has already been reaped.
    bool signal(int number);

    // Generous: sanitizer builds on a loaded machine are slow, and a passing test never waits it out.
    static constexpr std::chrono::milliseconds defaultWait{std::chrono::seconds(60)};

private:
    bool reap(std::chrono::steady_clock::time_point deadline);
    void finishReading();
    void readOutput();
    std::string name() const;
    std::string outputForMessage() const;

    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    ExitStatus status_;
    std::string error_;
    int input_ = -1;
    int output_ = -1;
    int wake_ = -1; // tells the reader that the program has ended

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;       // all output, guarded by mutex_
    std::size_t consumed_ = 0; // where the next line starts
    bool ended_ = false;       // the reader has stopped: no more output
    std::thread reader_;
};

} // namespace TestSupport
