// Fuzzes what the USB multiplexing daemon sends: the packet framing across reads, the property
// lists inside, the reply parser, and the Connect exchange that hands over the bytes behind
// the reply. The first input byte picks where the stream is cut into reads.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "USBMux/Protocol.hpp"
#include "USBMux/USBMuxDeviceConnectionHandler.hpp"

namespace {

void feedInReads(std::span<const std::uint8_t> bytes, std::size_t step, auto&& take) {
    for (std::size_t offset = 0; offset < bytes.size(); offset += step) {
        if (!take(bytes.subspan(offset, std::min(step, bytes.size() - offset)))) return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t step = std::size_t{data[0]} + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    // The listener's side: every packet until the stream ends or cannot be framed.
    USBMux::PacketDecoder decoder(64 * 1024);
    std::size_t framed = 0;
    feedInReads(stream, step, [&](std::span<const std::uint8_t> read) {
        decoder.feed(read);
        for (;;) {
            auto packet = decoder.next();
            if (!packet) return false;
            if (!*packet) return true;
            framed += USBMux::headerSize + (*packet)->header.payloadLength;
            if ((*packet)->root) {
                if (auto message = USBMux::parseMessage(*(*packet)->root)) {
                    if (auto* list = std::get_if<USBMux::DeviceListMessage>(&*message)) (void)list->devices.size();
                }
            }
        }
    });
    // Nothing is framed twice, nothing invented, nothing held beyond what was fed.
    if (framed + decoder.bufferedByteCount() > stream.size()) std::abort();

    // The tunnel's side: what comes after a Result 0 is exactly the rest of the stream.
    USBMux::USBMuxDeviceConnectionHandler handler(1, 12418, 64 * 1024);
    std::size_t consumed = 0;
    feedInReads(stream, step, [&](std::span<const std::uint8_t> read) {
        consumed += read.size();
        auto outcome = handler.receive(read);
        if (!outcome) return true;
        if (*outcome && (*outcome)->size() > consumed) std::abort();
        return false;
    });
    return 0;
}
