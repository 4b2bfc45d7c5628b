#pragma once
// The media framework in a helper process: libavformat reads the files our own readers leave to
// it in a small program of its own (sonavel-media-helper), handed the open file, so that a file
// that crashes it, loops in it or makes it allocate without bound costs that one file's read and
// never the program. This header is shared by the program's side (the pool of helpers) and the
// helper's side (its loop); the wire format is private to the two, which are built together.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TagReader/BinaryReader.hpp"
#include "TagReader/TagModel.hpp"

// Builds with a sanitizer: its run time makes system calls of its own (and reports through
// standard error), so the helper's confinement is relaxed there (see the helper's main).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(SONAVEL_UBSAN)
#define SONAVEL_MEDIA_HELPER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SONAVEL_MEDIA_HELPER_SANITIZED 1
#endif
#endif
#ifndef SONAVEL_MEDIA_HELPER_SANITIZED
#define SONAVEL_MEDIA_HELPER_SANITIZED 0
#endif

namespace TagReader::MediaHelper {

inline constexpr const char* executableName = "sonavel-media-helper";
// The helper's end of its socket, where it is put at start.
inline constexpr int socketDescriptor = 3;
// A helper whose resident memory passes this is killed; the read fails.
inline constexpr std::int64_t mostResidentBytes = 512ll * 1024 * 1024;
// A helper's processor time, a limit it cannot raise: past it the system kills it. The program
// retires a helper long before, once it has read retireAfterFiles files or spent retireAfterWork
// on reads (its processor time cannot pass the time its reads took, as it reads on one thread),
// so that a read whose budget is within retireAfterWork never meets the limit.
inline constexpr std::chrono::seconds mostProcessorTime{60};
inline constexpr std::chrono::seconds retireAfterWork = mostProcessorTime / 2;
// Files: a fresh helper costs its start-up (loading libavformat, 50 ms or more), which this many
// files make a few microseconds a file.
inline constexpr std::uint32_t retireAfterFiles = 10'000;

// ---- Wire format (host byte order: both ends run on one machine, built together) ---------------
//
// A helper greets first (Hello), and is sent nothing before: its start-up is its own, never a
// file's. Then, one at a time: a Request with the file's descriptor, answered by an AnswerHeader
// that names the request's number, and the body. A helper reads a request, descriptor and all,
// before it answers it. Anything else from a helper (a wrong number, bytes after the answer, a
// byte while it waits for a request, an answer to a request it left unread) ends it.

enum class Operation : std::uint16_t { tags = 1, comment = 2 };

inline constexpr std::uint32_t helloMagic = 0x48484d53;   // "SMHH"
inline constexpr std::uint32_t requestMagic = 0x51484d53; // "SMHQ"
inline constexpr std::uint32_t answerMagic = 0x41484d53;  // "SMHA"
inline constexpr std::uint16_t protocolVersion = 2;

// Sent once by a helper that is ready to read.
struct Hello {
    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t reserved;
};

// One file to read, sent with its descriptor (SCM_RIGHTS).
struct Request {
    std::uint32_t magic;
    std::uint16_t version;
    Operation operation;
    std::uint32_t number; // this helper's requests count from 1
    std::uint32_t reserved;
    // When the helper's read must end, on the monotonic clock (steady_clock), which is one clock
    // for every process of the machine: the helper's deadline is the program's, less the time
    // its answer needs to arrive.
    std::int64_t deadlineNanoseconds;
};

struct AnswerHeader {
    std::uint32_t magic;
    std::uint16_t version;
    Operation operation;
    std::uint32_t bodyLength;
    std::uint32_t number; // the request's
    std::uint32_t flags;  // answerPastDeadline, or 0
};

// The read's deadline passed before the helper was done: libavformat was stopped, and the body
// holds what it had found. The read fails as one that took longer than its time limit.
inline constexpr std::uint32_t answerPastDeadline = 1;

static_assert(sizeof(Hello) == 8 && sizeof(Request) == 24 && sizeof(AnswerHeader) == 20);

// Caps of what an answer carries: libavformat allocates nothing larger than 64 MiB for us, and
// the framework reports a few dozen fields at most. An answer past them is not understood.
inline constexpr std::uint32_t mostEntries = 64;
inline constexpr std::uint32_t mostArtworkBytes = 64u * 1024 * 1024;
inline constexpr std::uint32_t mostTextBytes = 16u * 1024 * 1024;
inline constexpr std::uint32_t mostBodyBytes = 96u * 1024 * 1024;

// Tags body: u32 count, then per entry u8 CommonTag, u8 kind, u32 length, the value's bytes.
// Comment body: u8 present, then the text (to the end of the body).
std::vector<std::uint8_t> encodeTags(const TagMap& tags);
std::optional<TagMap> decodeTags(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> encodeComment(const std::optional<std::string>& comment);
std::optional<std::optional<std::string>> decodeComment(std::span<const std::uint8_t> body);

// Sends `bytes` with one descriptor attached (SCM_RIGHTS), as a request carries its file: one
// sendmsg with `flags`. The count sent, or -1 with errno.
long sendWithDescriptor(int socket, std::span<const std::uint8_t> bytes, int descriptor, int flags);
// Sends all of `bytes` (not empty), the descriptor with the first of them, waiting for room on
// the socket no later than `deadline`: a peer that stops reading what it is sent never holds the
// sender past it. False with errno when not all were sent: ETIMEDOUT when the deadline came
// first, else the send's own.
bool sendWithDescriptorBy(int socket, std::span<const std::uint8_t> bytes, int descriptor, Deadline deadline);

// ---- The helper's side ------------------------------------------------------------------------

// Loads libavformat and does every one-time set-up, so that nothing is loaded or looked up once
// the helper is confined. False when the libraries cannot be loaded (every file then reads as one
// the framework cannot read, as in the program).
bool prepareLibav();
// libavformat's entries and comment for one file, within its deadline.
TagMap tagsThroughLibav(const OpenedFile& file, Deadline deadline);
std::optional<std::string> commentThroughLibav(const OpenedFile& file, Deadline deadline);

// ---- The program's side -----------------------------------------------------------------------

// The framework's part of a read: its budget, and never past the read's own deadline.
Deadline frameworkDeadline(Deadline readDeadline);
// The framework's answer for a file within its deadline: from our own reading where that gives
// libavformat's answer, else from libavformat (in a helper, or in process where so set).
Result<TagMap> frameworkTags(const OpenedFile& file, Deadline deadline, std::string_view name);
Result<std::optional<std::string>> frameworkComment(const OpenedFile& file, Deadline deadline, std::string_view name);

// libavformat's answers for one file from a helper, within the deadline. Failures are
// TagReaderErrors a user can read (the helper could not be started, stopped, took too long, used
// too much memory, answered nonsense), logged with `name` (the file's path, for the log only).
// A deadline passed already is timeLimitReached() without asking.
Result<TagMap> tags(const OpenedFile& file, Deadline deadline, std::string_view name);
Result<std::optional<std::string>> comment(const OpenedFile& file, Deadline deadline, std::string_view name);

// Whether reads go to helpers (the default) or to libavformat in this process.
bool inProcess();

} // namespace TagReader::MediaHelper
