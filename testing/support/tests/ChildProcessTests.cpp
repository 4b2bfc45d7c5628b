// ChildProcess against real programs of the system: lines awaited with deadlines, programs that
// never print, ignore SIGTERM or end early, arguments and environment passed without a shell.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "TestSupport/ChildProcess.hpp"

using namespace std::chrono_literals;
using TestSupport::ChildProcess;
using TestSupport::ExitStatus;

namespace {

// Splits on '\n' without keeping the newlines; a trailing fragment becomes its own line, while a
// final newline adds no empty line. For example, "a\nb" and "a\nb\n" both give {"a","b"}, and ""
// gives {}.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto eol = text.find('\n'); eol != std::string::npos; eol = text.find('\n', start)) {
        out.push_back(text.substr(start, eol - start));
        start = eol + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Signal 0 sends nothing and succeeds while the pid exists, an unreaped zombie included, so false
// also shows that the child was reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

} // namespace

TEST(ChildProcess, AwaitedLineComesAndTheLinesBeforeItArePassedOver) {
    // exec makes sleep take over the shell's pid, so SIGTERM reaches sleep directly and ends it.
    ChildProcess child({"/bin/sh", "-c", "echo starting; echo 'listening on 127.0.0.1:5'; echo next; exec sleep 60"});
    ASSERT_TRUE(child.started()) << child.error();
    const auto line = child.waitForLineStartingWith("listening on ");
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, "listening on 127.0.0.1:5");
    // Reading resumes after the awaited line; "starting" was passed over but is still kept in
    // output().
    const auto next = child.readLine();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, "next");
    EXPECT_EQ(child.output(), "starting\nlistening on 127.0.0.1:5\nnext\n");
    EXPECT_TRUE(child.running());
    // It handles SIGTERM by ending, so no SIGKILL is needed.
    EXPECT_EQ(child.stop(), ExitStatus::killedBy(SIGTERM));
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(alive(child.pid()));
}

TEST(ChildProcess, WaitForALineThatNeverComesFailsAtItsDeadlineSayingWhat) {
    ChildProcess child({"/bin/sh", "-c", "echo only this; exec sleep 60"});
    const auto started = std::chrono::steady_clock::now();
    // The 300 ms deadline appears as "0.3 s" in the message, which names the program as "sh" and
    // includes the output so far.
    const auto line = child.waitForLineContaining("ready", 300ms);
    ASSERT_FALSE(line);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(line.error(), "sh printed no line containing \"ready\" within 0.3 s; its output:\nonly this\n");
    // Still there: a missed line does not end the program.
    EXPECT_TRUE(alive(child.pid()));
    // A timed wait fails while the child runs and leaves it running; the destructor ends it.
    const auto waited = child.wait(200ms);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "sh was still running after 0.2 s; its output:\nonly this\n");
}

TEST(ChildProcess, AProgramThatIgnoresSIGTERMIsKilledAfterTheGrace) {
    // An ignored signal stays ignored across exec, so sleep itself ignores SIGTERM.
    ChildProcess child({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 60"});
    // Waiting for "ready" ensures the trap is in place before stop sends SIGTERM.
    ASSERT_TRUE(child.waitForLine([](std::string_view l) { return l == "ready"; }, "ready"));
    const pid_t pid = child.pid();
    const auto started = std::chrono::steady_clock::now();
    // SIGTERM is ignored, so SIGKILL follows only after the 300 ms grace, which the elapsed time
    // confirms.
    EXPECT_EQ(child.stop(300ms), ExitStatus::killedBy(SIGKILL));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_FALSE(alive(pid));
    // Stopping again gives the same status and sends nothing.
    EXPECT_EQ(child.stop(), ExitStatus::killedBy(SIGKILL));
    // Once the child has ended, signal returns false.
    EXPECT_FALSE(child.signal(SIGTERM));
}

TEST(ChildProcess, AProgramThatEndsBeforeTheLineGivesItsStatusAndOutput) {
    // printf adds no newline, so the output ends in "tail", and the message quotes it as is.
    ChildProcess child({"/bin/sh", "-c", "echo partial; echo second; printf tail; exit 3"});
    const auto line = child.waitForLineStartingWith("listening on ");
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), "sh ended with exit code 3 before printing line starting with \"listening on \"; its "
                            "output:\npartial\nsecond\ntail");
    // The status of a program that already ended is kept, so wait still returns it after the
    // failed line wait.
    const auto status = child.wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, ExitStatus::exited(3));
    EXPECT_EQ(status->describe(), "exit code 3");
}

TEST(ChildProcess, TheLastLineWithoutANewlineCountsOnceTheOutputEnds) {
    ChildProcess child({"printf", "one\ntwo"});
    EXPECT_EQ(child.readLine().value_or("<none>"), "one");
    EXPECT_EQ(child.readLine().value_or("<none>"), "two");
    // After the unterminated last line, the end of output makes readLine fail.
    EXPECT_FALSE(child.readLine());
    // A default ExitStatus differs from exited(0), so a failed wait makes the comparison fail.
    EXPECT_EQ(child.wait().value_or(ExitStatus{}), ExitStatus::exited(0));
}

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
    // The words are ones a shell would split, expand, unquote or glob, plus an empty one; each
    // must arrive unchanged as a single argument.
    const std::vector<std::string> words = {"a b", "$HOME", "'quoted'", "semi;colon", "*", ""};
    // The C++ literal holds a backslash and an 'n', which printf turns into a newline; printf
    // repeats the format for each argument, so each word gives one bracketed line, and the empty
    // word gives "[]".
    std::vector<std::string> argv = {"printf", "[%s]\\n"};
    argv.insert(argv.end(), words.begin(), words.end());
    ChildProcess child(argv);
    ASSERT_EQ(child.wait().value_or(ExitStatus{}), ExitStatus::exited(0));
    std::vector<std::string> expected;
    for (const auto& w : words) expected.push_back("[" + w + "]");
    EXPECT_EQ(lines(child.output()), expected);
}

TEST(ChildProcess, EnvironmentIsPassedThrough) {
    ::setenv("SONAVEL_CHILD_INHERITED", "from the test", 1);
    ::setenv("SONAVEL_CHILD_REPLACED", "old", 1);
    struct Case {
        bool clear;
        std::vector<std::string> expected;
    };
    // Without clearing, the inherited variable survives and REPLACED is overridden to "new"; with
    // clearing, only the two given entries remain.
    const Case cases[] = {
        {false, {"SONAVEL_CHILD_ADDED=one two", "SONAVEL_CHILD_INHERITED=from the test", "SONAVEL_CHILD_REPLACED=new"}},
        {true, {"SONAVEL_CHILD_ADDED=one two", "SONAVEL_CHILD_REPLACED=new"}},
    };
    for (const auto& c : cases) {
        ChildProcess::Options options;
        options.environment = {"SONAVEL_CHILD_ADDED=one two", "SONAVEL_CHILD_REPLACED=new"};
        options.clearEnvironment = c.clear;
        ChildProcess child({"/usr/bin/env"}, options);
        ASSERT_EQ(child.wait().value_or(ExitStatus{}), ExitStatus::exited(0)) << child.error();
        std::vector<std::string> ours;
        for (const auto& line : lines(child.output()))
            if (line.starts_with("SONAVEL_CHILD_")) ours.push_back(line);
        std::sort(ours.begin(), ours.end());
        EXPECT_EQ(ours, c.expected) << "clear " << c.clear;
        if (c.clear) {
            // With clearing, env prints exactly the two given entries, which shows that nothing
            // else was inherited.
            EXPECT_EQ(lines(child.output()).size(), 2u) << child.output();
        }
    }
    ::unsetenv("SONAVEL_CHILD_INHERITED");
    ::unsetenv("SONAVEL_CHILD_REPLACED");
}

TEST(ChildProcess, StandardInputAndMergedStandardError) {
    ChildProcess::Options options;
    options.standardInput = true;
    options.mergeStandardError = true;
    // With standard error merged, "to-error" is read as the first line; each write gets a "got"
    // line back, and closing input ends the read loop so that "done" follows.
    ChildProcess child({"/bin/sh", "-c", "echo to-error >&2; while read l; do echo \"got $l\"; done; echo done"},
                       options);
    EXPECT_EQ(child.readLine().value_or("<none>"), "to-error");
    ASSERT_TRUE(child.write("first\n"));
    EXPECT_EQ(child.readLine().value_or("<none>"), "got first");
    ASSERT_TRUE(child.write("second\n"));
    EXPECT_EQ(child.readLine().value_or("<none>"), "got second");
    child.closeInput();
    EXPECT_EQ(child.readLine().value_or("<none>"), "done");
    EXPECT_EQ(child.wait().value_or(ExitStatus{}), ExitStatus::exited(0));
    // Writing after the child has ended fails.
    EXPECT_FALSE(child.write("late\n"));
}

TEST(ChildProcess, WithoutAnInputStreamStandardInputIsEmpty) {
    // Without an input stream, cat sees end of file at once, so it ends with no output and wait
    // does not hang.
    ChildProcess child({"cat"});
    EXPECT_EQ(child.wait().value_or(ExitStatus{}), ExitStatus::exited(0));
    EXPECT_EQ(child.output(), "");
}

TEST(ChildProcess, StandardInputFromAFile) {
    // mkstemp rewrites the XXXXXX suffix in place, so the path must be a writable array.
    char path[] = "/tmp/sonavel-child-input-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text = "line one\nline two\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    ChildProcess::Options options;
    options.standardInputFile = path;
    ChildProcess child({"cat"}, options);
    EXPECT_EQ(child.wait().value_or(ExitStatus{}), ExitStatus::exited(0)) << child.error();
    EXPECT_EQ(child.output(), text);
    ::unlink(path);

    // A file that cannot be opened keeps the program from starting; so does asking for a stream too.
    options.standardInputFile = "/nonexistent/sonavel-no-such-input";
    // An input file that cannot be opened is reported as a start failure, with the system's error
    // text.
    ChildProcess missing({"cat"}, options);
    EXPECT_FALSE(missing.started());
    EXPECT_EQ(missing.error(), "cannot start cat: No such file or directory");
    options.standardInput = true;
    // Asking for a stream and a file together is refused before anything runs.
    ChildProcess both({"cat"}, options);
    EXPECT_FALSE(both.started());
    EXPECT_EQ(both.error(), "standard input cannot be both a stream and a file");
}

// Descriptors of the test reach the program at the numbers asked for, even one that is already
// at its number; the test's own stay open.
TEST(ChildProcess, DescriptorsOfTheTestAreHandedOverAtTheirNumbers) {
    int first[2], second[2];
    // With SOCK_CLOEXEC, the test's descriptors close on exec, so the child gets them only through
    // options.descriptors.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
    // The first's end goes to 3; the second's is handed over at the number it has (above the
    // first's), close-on-exec as the test's descriptors are.
    const int kept = second[1];
    const std::string at = std::to_string(kept);
    ChildProcess::Options options;
    // Mapping a descriptor onto its own number must still clear close-on-exec in the child, since
    // dup2 onto the same number changes no flags.
    options.descriptors = {{first[1], 3}, {kept, kept}};
    ChildProcess child({"/bin/sh", "-c", "echo three >&3 && echo " + at + " >&" + at + " && echo written"}, options);
    ASSERT_TRUE(child.started()) << child.error();
    EXPECT_EQ(child.wait().value_or(ExitStatus{}), ExitStatus::exited(0));
    // The shell's echoes to 3 and to the kept number go to the sockets, so only "written" reaches
    // the output.
    EXPECT_EQ(child.output(), "written\n");
    // The flags are unchanged in the test, so the changes were made only in the child.
    EXPECT_EQ(::fcntl(first[1], F_GETFD), FD_CLOEXEC); // still the test's
    EXPECT_EQ(::fcntl(kept, F_GETFD), FD_CLOEXEC);
    ::close(first[1]);
    ::close(kept);
    char got[32] = {};
    // Expects 6 bytes, "three\n".
    EXPECT_EQ(::read(first[0], got, sizeof got), 6);
    EXPECT_STREQ(got, "three\n");
    char more[32] = {};
    EXPECT_GT(::read(second[0], more, sizeof more), 0);
    EXPECT_EQ(std::string(more), at + "\n");
    ::close(first[0]);
    ::close(second[0]);

    ChildProcess::Options low;
    // Handing descriptor 0 over as 2 is refused before the start, with this message.
    low.descriptors = {{0, 2}};
    ChildProcess refused({"true"}, low);
    EXPECT_FALSE(refused.started());
    EXPECT_EQ(refused.error(), "descriptor 0 cannot be given as 2");
}

TEST(ChildProcess, AProgramThatPrintsMuchMoreThanAPipeHoldsIsNotBlocked) {
    // 300000 lines far exceed what a pipe buffers, so wait must keep draining the output while it
    // waits; otherwise seq would block on a full pipe and never exit.
    ChildProcess child({"seq", "1", "300000"});
    const auto status = child.wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, ExitStatus::exited(0));
    const auto all = lines(child.output());
    ASSERT_EQ(all.size(), 300000u);
    EXPECT_EQ(all.back(), "300000");
}

TEST(ChildProcess, AMissingProgramDoesNotStartAndSaysWhy) {
    ChildProcess child({"/nonexistent/sonavel-no-such-program", "x"});
    EXPECT_FALSE(child.started());
    EXPECT_EQ(child.error(), "cannot start /nonexistent/sonavel-no-such-program: No such file or directory");
    // For a child that never started, readLine returns the start error, wait fails, and stop gives
    // a default status.
    const auto line = child.readLine(10ms);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error(), child.error());
    EXPECT_FALSE(child.wait());
    EXPECT_EQ(child.stop(), ExitStatus{});
}

TEST(ChildProcess, TheDestructorEndsAProgramStillRunning) {
    pid_t pid = -1;
    {
        // The child is never stopped explicitly; leaving the scope runs the destructor, which must
        // end and reap it for alive to return false.
        ChildProcess child({"sleep", "60"});
        pid = child.pid();
        ASSERT_TRUE(alive(pid));
    }
    EXPECT_FALSE(alive(pid));
}
