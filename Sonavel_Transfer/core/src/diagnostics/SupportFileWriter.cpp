/*
 * Exports log entries to a new, timestamped text file in a given folder, one escaped line per
 * entry. write asks the EntrySource for entries, which by default are SystemLog entries filtered
 * by subsystem prefixes. It creates the file when the first entry arrives, or at the end after an
 * empty read, so a read that fails before any entry leaves no file. Lines pass through OutputFile,
 * which buffers them and writes with retries. createFile refuses links and other non-regular
 * files. Every failure becomes a SupportFileError, whose kind and message toNSError carries over.
 */
#include "Sonavel_Transfer/diagnostics/SupportFileWriter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <utility>

#include "Foundation/Text.hpp"

namespace Sonavel_Transfer {

namespace fs = std::filesystem;

namespace {

// Lines gather in memory up to 64 KiB before one write loop, so short entries do not each cost a
// system call.
constexpr std::size_t bufferLimit = 64 * 1024;

std::string systemText(int error) { return std::strerror(error); }

// A non-zero errno is kept in the error and its text is appended: ENOENT turns "cannot create x"
// into "cannot create x: " plus strerror's text.
SupportFileError failure(SupportFileError::Kind kind, std::string message, int systemError = 0) {
    if (systemError != 0) message += ": " + systemText(systemError);
    return SupportFileError{kind, std::move(message), systemError};
}

// The file being written: lines are gathered up to a small buffer and written out as it fills.
class OutputFile {
public:
    explicit OutputFile(int fd) : fd_(fd) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // This runs on early error returns that never reach close(); close() sets fd_ to -1, so the
    // descriptor is not closed twice.
    ~OutputFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    // The errno of a failed write, or 0.
    int append(std::string_view bytes) {
        buffer_ += bytes;
        // Returns 0 until the buffer reaches 64 KiB, then the result of flush.
        return buffer_.size() >= bufferLimit ? flush() : 0;
    }

    int flush() {
        std::size_t done = 0;
        while (done < buffer_.size()) {
            // A partial write advances done and loops again, and EINTR retries the same slice.
            const auto n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const int error = errno;
                // Only the bytes already written are dropped, so a later flush resumes with the
                // rest.
                buffer_.erase(0, done);
                return error;
            }
            done += static_cast<std::size_t>(n);
        }
        buffer_.clear();
        return 0;
    }

    int close() {
        const int fd = std::exchange(fd_, -1);
        // close's errno is returned so that write can report it as writeFailed.
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
    std::string buffer_;
};

// Makes the file anew: a regular file of that name is removed first, anything else there (a
// link above all) is an error, and O_EXCL|O_NOFOLLOW catches whatever appears meanwhile.
std::expected<int, SupportFileError> createFile(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            return std::unexpected(failure(SupportFileError::Kind::cannotCreate,
                                           path.string() + " is a symbolic link; it is left as it is", ELOOP));
        }
        if (!S_ISREG(st.st_mode)) {
            return std::unexpected(
                failure(SupportFileError::Kind::cannotCreate, path.string() + " exists and is not a regular file"));
        }
        // ENOENT is accepted here because the file vanished between lstat and unlink, which leaves
        // the wanted state.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return std::unexpected(
                failure(SupportFileError::Kind::cannotCreate, "cannot replace " + path.string(), errno));
        }
    } else if (errno != ENOENT) {
        return std::unexpected(failure(SupportFileError::Kind::cannotCreate, "cannot look at " + path.string(), errno));
    }
    // Mode 0600 allows the owner alone, and close-on-exec keeps the descriptor out of child
    // processes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(failure(SupportFileError::Kind::cannotCreate, "cannot create " + path.string(), errno));
    }
    return fd;
}

} // namespace

Foundation::NSError toNSError(const SupportFileError& error) {
    // The kind's numeric value becomes the code under a fixed domain, and the message is kept as
    // is.
    return Foundation::NSError("Sonavel_Transfer.SupportFileError", static_cast<std::int64_t>(error.kind),
                               error.message);
}

SupportFileWriter::EntrySource SupportFileWriter::currentProcessEntries(std::vector<std::string> prefixes,
                                                                        fs::path logDirectory) {
    return [prefixes = std::move(prefixes), logDirectory = std::move(logDirectory)](const Visit& visit) {
        // One prefix is the reader's own filter; several are an OR over every entry.
        const std::string readerPrefix = prefixes.size() == 1 ? prefixes.front() : std::string();
        return SystemLog::readEntries(
            readerPrefix,
            [&](const SystemLog::Entry& entry) {
                if (prefixes.size() > 1) {
                    bool matches = false;
                    for (const auto& prefix : prefixes) matches = matches || entry.subsystem.starts_with(prefix);
                    // Returning true skips a non-matching entry and lets the read go on.
                    if (!matches) return true;
                }
                return visit(entry);
            },
            logDirectory);
    };
}

SupportFileWriter::SupportFileWriter(fs::path desktopDirectory, EntrySource entries,
                                     std::function<Clock::time_point()> now)
    : desktopDirectory_(std::move(desktopDirectory)), entries_(std::move(entries)), now_(std::move(now)) {
    // Null arguments fall back to the current process's log entries and the system clock.
    if (!entries_) entries_ = currentProcessEntries();
    if (!now_) now_ = [] { return Clock::now(); };
}

std::expected<fs::path, SupportFileError> SupportFileWriter::write(const std::function<bool()>& isCancelled) const {
    std::optional<OutputFile> file;
    fs::path path;
    std::optional<SupportFileError> error;

    // Runs once the log has answered: with the first entry, or after an empty answer.
    const auto begin = [&]() -> bool {
        // Cancellation is checked only here, before the file exists; once writing has started, the
        // export runs to the end.
        if (isCancelled && isCancelled()) {
            error = failure(SupportFileError::Kind::cancelled, "the support export was cancelled");
            return false;
        }
        // The name is taken when the log has answered, not when write was called.
        const auto name = fileName(now_());
        std::error_code ec;
        fs::create_directories(desktopDirectory_, ec);
        // is_directory covers a path that already exists but is not a folder.
        if (ec || !fs::is_directory(desktopDirectory_, ec)) {
            error = failure(SupportFileError::Kind::folderUnavailable,
                            "cannot use the folder " + desktopDirectory_.string() +
                                (ec ? ": " + ec.message() : std::string(": not a folder")));
            return false;
        }
        path = desktopDirectory_ / name;
        auto fd = createFile(path);
        if (!fd) {
            error = fd.error();
            return false;
        }
        // The optional owns the descriptor from here on and closes it on every exit from write.
        file.emplace(*fd);
        return true;
    };

    std::string line;
    const auto read = entries_([&](const SystemLog::Entry& entry) {
        // Returning false stops the reader, and error holds the reason.
        if (!file && !begin()) return false;
        line.clear();
        line += '[';
        // An entry gives a line such as "[13:05:07.234] message" followed by a newline.
        line += timeOfDay(entry.time);
        line += "] ";
        appendEscaped(line, entry.message);
        line += '\n';
        if (const int e = file->append(line); e != 0) {
            error = failure(SupportFileError::Kind::writeFailed, "cannot write to " + path.string(), e);
            return false;
        }
        return true;
    });
    // The callback's own error is checked first, so a cancellation or write failure is reported as
    // such whatever the reader returned.
    if (error) return std::unexpected(*error);
    if (!read) {
        return std::unexpected(failure(SupportFileError::Kind::logUnreadable, "cannot read the log: " + read.error()));
    }
    // An empty log still yields an empty file, so success always comes with a created file.
    if (!file && !begin()) return std::unexpected(*error);
    // Lines still in the buffer are written before close, and errors from close are reported as
    // well.
    if (const int e = file->flush(); e != 0) {
        return std::unexpected(failure(SupportFileError::Kind::writeFailed, "cannot write to " + path.string(), e));
    }
    if (const int e = file->close(); e != 0) {
        return std::unexpected(failure(SupportFileError::Kind::writeFailed, "cannot write to " + path.string(), e));
    }
    return path;
}

// Uses local time: 09:05:07 ends the name in "090507.log", after fileNamePrefix and the date as
// year-month-day.
std::string SupportFileWriter::fileName(Clock::time_point moment) {
    const std::time_t t = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(moment));
    std::tm parts{};
    localtime_r(&t, &parts);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return std::string(fileNamePrefix) + buffer + ".log";
}

// Uses UTC and truncates to milliseconds: 1234 ms past 13:05:06 gives "13:05:07.234".
std::string SupportFileWriter::timeOfDay(Clock::time_point moment) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(moment);
    const auto secs = floor<seconds>(ms);
    const std::time_t t = Clock::to_time_t(secs);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>((ms - secs).count()));
    return buffer;
}

// Runs of printable ASCII other than backslash are copied in one go. Other bytes are decoded as
// UTF-8, and valid scalars outside the escaped set keep their UTF-8 bytes.
void SupportFileWriter::appendEscaped(std::string& line, std::string_view message) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::size_t plainFrom = 0; // the run of bytes kept as they are, appended in one go
    for (std::size_t i = 0; i < message.size();) {
        const auto c = static_cast<unsigned char>(message[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            ++i;
            continue;
        }
        const auto scalar = Foundation::utf8ScalarAt(message, i);
        const char32_t cp = scalar.value;
        // The escaped set is invalid UTF-8, codes below 0x20 and from 0x7F to 0x9F, backslash, and
        // the listed code points.
        const bool escape = !scalar.valid || cp < 0x20 || cp == '\\' || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C ||
                            cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
                            (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
        if (!escape) {
            i += scalar.length;
            continue;
        }
        line.append(message.substr(plainFrom, i - plainFrom));
        if (!scalar.valid) {
            // An invalid sequence shows its first byte, so 0xFF gives "\xFF".
            line += "\\x";
            line += hex[c >> 4];
            line += hex[c & 0xF];
        } else if (cp == '\\') {
            line += "\\\\";
        } else if (cp == '\n') {
            line += "\\n";
        } else if (cp == '\r') {
            line += "\\r";
        } else if (cp == '\t') {
            line += "\\t";
        } else {
            line += "\\u{";
            const int digits = cp > 0xFF ? 4 : 2;
            for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) line += hex[(cp >> shift) & 0xF];
            line += '}';
        }
        i += scalar.length;
        plainFrom = i;
    }
    // Appends the plain run after the last escape, or the whole message if nothing was escaped.
    line.append(message.substr(plainFrom));
}

// Returns the escaped text alone; a tab, for example, becomes a backslash followed by t.
std::string SupportFileWriter::escaped(std::string_view message) {
    std::string line;
    appendEscaped(line, message);
    return line;
}

} // namespace Sonavel_Transfer
