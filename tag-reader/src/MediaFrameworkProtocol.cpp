// The answers of a media helper as bytes, and back: each entry's kind and length are checked
// against the caps before anything is allocated for it, so a helper gone wrong cannot make the
// program allocate more than an answer may carry.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "MediaFrameworkHelper.hpp"

namespace TagReader::MediaHelper {

namespace {

// The kind byte written after each entry's code. decodeTags rejects any other value through its
// default case.
enum class ValueKind : std::uint8_t { none = 0, text = 1, integer = 2, boolean = 3, real = 4, data = 5 };

// Decoding refuses any code above this one, so the cast to CommonTag only ever sees codes from 0
// up to it.
constexpr std::uint8_t lastCommonTag = static_cast<std::uint8_t>(CommonTag::releaseLabel);

// (Through resize and memcpy: g++ 12 warns wrongly about insert of a few bytes.)
void append(std::vector<std::uint8_t>& out, const void* data, std::size_t length) {
    // Grows the vector by length and copies the bytes after its old end. With length 0 the vector
    // is unchanged and memcpy is skipped.
    const auto at = out.size();
    out.resize(at + length);
    if (length > 0) std::memcpy(out.data() + at, data, length);
}

// Writes v as it lies in memory, so the byte order is the host's and both ends must share it.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) { append(out, &v, sizeof v); }

// Frames a value as a 4-byte length followed by that many bytes, which is exactly the shape
// Cursor::run consumes on decode.
void putBytes(std::vector<std::uint8_t>& out, const void* data, std::size_t length) {
    put32(out, static_cast<std::uint32_t>(length));
    append(out, data, length);
}

// Reads fixed-size values and byte runs from a body, failing (and staying failed) past its end.
struct Cursor {
    // The body being read. It is only viewed, never copied.
    std::span<const std::uint8_t> bytes;
    // Offset of the next unread byte. It never passes bytes.size(), so bytes.size() - at cannot
    // wrap.
    std::size_t at = 0;
    // Once false, every later take and run fails, so a caller may check once after several reads.
    bool ok = true;

    // Compares against the remaining count rather than at + length, so a huge length read from
    // input cannot overflow the test.
    bool take(void* out, std::size_t length) {
        if (!ok || bytes.size() - at < length) return ok = false;
        std::memcpy(out, bytes.data() + at, length);
        at += length;
        return true;
    }
    // Returns a view into the body, so a length taken from input costs no allocation here. On
    // failure it returns an empty span.
    std::span<const std::uint8_t> run(std::size_t length) {
        if (!ok || bytes.size() - at < length) {
            ok = false;
            return {};
        }
        const auto out = bytes.subspan(at, length);
        at += length;
        return out;
    }
};

} // namespace

std::vector<std::uint8_t> encodeTags(const TagMap& tags) {
    std::vector<std::uint8_t> out;
    std::uint32_t count = 0;
    // Reserves room for the entry count, which is only known after non-common keys are skipped; it
    // is patched at the end.
    put32(out, 0);
    for (const auto& [key, value] : tags) {
        // The framework stores common entries only.
        if (key.kind() != TagId::Kind::common) continue;
        // Each entry is code (1 byte), kind (1), length (4), then the value. An integer takes
        // 1+1+4+8 = 14 bytes; the text "abc" takes 1+1+4+3 = 9.
        out.push_back(key.code());
        // The final else covers every remaining alternative of the value and writes it as data
        // through its data() and size().
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>) {
                    out.push_back(static_cast<std::uint8_t>(ValueKind::none));
                    put32(out, 0);
                } else if constexpr (std::is_same_v<T, std::string>) {
                    out.push_back(static_cast<std::uint8_t>(ValueKind::text));
                    putBytes(out, v.data(), v.size());
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    out.push_back(static_cast<std::uint8_t>(ValueKind::integer));
                    putBytes(out, &v, sizeof v);
                } else if constexpr (std::is_same_v<T, bool>) {
                    out.push_back(static_cast<std::uint8_t>(ValueKind::boolean));
                    const std::uint8_t b = v ? 1 : 0;
                    putBytes(out, &b, 1);
                } else if constexpr (std::is_same_v<T, double>) {
                    out.push_back(static_cast<std::uint8_t>(ValueKind::real));
                    putBytes(out, &v, sizeof v);
                } else {
                    out.push_back(static_cast<std::uint8_t>(ValueKind::data));
                    putBytes(out, v.data(), v.size());
                }
            },
            value);
        ++count;
    }
    // Overwrites the placeholder in place. The placeholder is always present, so with no entries
    // the count stays 0.
    std::memcpy(out.data(), &count, sizeof count);
    return out;
}

std::optional<TagMap> decodeTags(std::span<const std::uint8_t> body) {
    Cursor in{body};
    std::uint32_t count = 0;
    // The count cap is checked before the loop, which bounds how many entries can be built.
    if (!in.take(&count, sizeof count) || count > mostEntries) return std::nullopt;
    TagMap tags;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t code = 0, kind = 0;
        std::uint32_t length = 0;
        if (!in.take(&code, 1) || !in.take(&kind, 1) || !in.take(&length, sizeof length)) return std::nullopt;
        if (code > lastCommonTag) return std::nullopt;
        const auto key = TagId::common(static_cast<CommonTag>(code));
        // A repeated code fails the whole answer instead of letting one value replace another.
        if (tags.contains(key)) return std::nullopt;
        // Only a view is taken here. Each kind's length rule below runs before any copy, so a text
        // of mostTextBytes + 1 bytes is refused without allocating.
        const auto bytes = in.run(length);
        if (!in.ok) return std::nullopt;
        TagValue value;
        // A none value must be empty, integer and real exactly 8 bytes, and boolean one byte of 0
        // or 1. Text and data are bounded by their own caps.
        switch (static_cast<ValueKind>(kind)) {
        case ValueKind::none:
            if (length != 0) return std::nullopt;
            break;
        case ValueKind::text:
            if (length > mostTextBytes) return std::nullopt;
            value = std::string(bytes.begin(), bytes.end());
            break;
        case ValueKind::integer: {
            std::int64_t v = 0;
            if (length != sizeof v) return std::nullopt;
            std::memcpy(&v, bytes.data(), sizeof v);
            value = v;
            break;
        }
        case ValueKind::boolean:
            // The length test comes first, so bytes[0] is read only when that byte exists.
            if (length != 1 || bytes[0] > 1) return std::nullopt;
            value = bytes[0] == 1;
            break;
        case ValueKind::real: {
            double v = 0;
            if (length != sizeof v) return std::nullopt;
            std::memcpy(&v, bytes.data(), sizeof v);
            value = v;
            break;
        }
        case ValueKind::data:
            if (length > mostArtworkBytes) return std::nullopt;
            value = Foundation::Data(bytes.begin(), bytes.end());
            break;
        default: return std::nullopt;
        }
        tags.emplace(key, std::move(value));
    }
    // Every answer holds the duration, as a number; nothing may follow the entries.
    const auto duration = tags.find(TagId::common(CommonTag::duration));
    // in.at must equal the body size, so trailing bytes also fail. A map without a double duration
    // is refused even when every entry was valid.
    if (in.at != body.size() || duration == tags.end() || !std::holds_alternative<double>(duration->second))
        return std::nullopt;
    return tags;
}

std::vector<std::uint8_t> encodeComment(const std::optional<std::string>& comment) {
    // A leading flag byte tells an absent comment (0) from an empty one (1 with no text).
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(comment ? 1 : 0)};
    if (comment) append(out, comment->data(), comment->size());
    return out;
}

// The outer optional reports a malformed body; the inner one is the comment itself.
std::optional<std::optional<std::string>> decodeComment(std::span<const std::uint8_t> body) {
    // Emptiness is tested first, so body.size() - 1 cannot wrap. The cap counts only the text
    // after the flag.
    if (body.empty() || body[0] > 1 || body.size() - 1 > mostTextBytes) return std::nullopt;
    if (body[0] == 0) {
        if (body.size() != 1) return std::nullopt;
        return std::optional<std::string>();
    }
    return std::optional<std::string>(std::string(body.begin() + 1, body.end()));
}

long sendWithDescriptor(int socket, std::span<const std::uint8_t> bytes, int descriptor, int flags) {
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    // Room for one control message carrying one int, aligned so the cmsghdr placed in it is valid.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    // The descriptor travels as SCM_RIGHTS ancillary data with the bytes, so the receiver gets its
    // own descriptor for the same open file.
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    // Returns what sendmsg returns: the number of bytes sent, or -1 with errno set.
    return long{sendmsg(socket, &message, flags)};
}

bool sendWithDescriptorBy(int socket, std::span<const std::uint8_t> bytes, int descriptor, Deadline deadline) {
    // Non-blocking, so every wait goes through poll and the deadline. MSG_NOSIGNAL turns a closed
    // peer into an error rather than SIGPIPE.
    constexpr int flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    bool descriptorSent = false;
    // An empty span sends nothing, not even the descriptor, and returns true.
    while (!bytes.empty()) {
        const long n = descriptorSent ? long{send(socket, bytes.data(), bytes.size(), flags)}
                                      : sendWithDescriptor(socket, bytes, descriptor, flags);
        if (n > 0) {
            // Whatever part went, the descriptor went with it.
            descriptorSent = true;
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        // A zero count for a nonempty send is reported as an I/O error, so the loop cannot spin on
        // it.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        if (errno == EINTR) continue;
        // Errors other than a full buffer end the call with errno left as send set it.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return false;
        }
        // Woken by room, a hang-up or the deadline; the send above then says which (an
        // interrupted wait just tries again).
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        pollfd p{socket, POLLOUT, 0};
        // The wait is rounded up, so 0.3 ms left becomes 1 ms; a wait of 0 would return at once
        // and spin. The value is clamped to fit poll's int.
        poll(&p, 1, static_cast<int>(std::min<long long>(wait, INT_MAX)));
    }
    return true;
}

} // namespace TagReader::MediaHelper
