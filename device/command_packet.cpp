/*
 * Lays out a command packet in memory and sends nothing itself. Whatever the payload size, the
 * result is a full-size packet with zeros after the copied bytes.
 */
#include "device/command_packet.h"

#include <algorithm>
#include <cstring>

namespace korvex {

uint8_t HighByteOf(uint16_t v) { return uint8_t((v & 0xFF00u) >> 8); }
uint8_t LowByteOf(uint16_t v) { return uint8_t(v & 0xFFu); }

int32_t CopyBytes(uint8_t *dest, const uint8_t *src, int32_t count)
{
    if (count > 0 && dest != nullptr && src != nullptr)
        std::memmove(dest, src, size_t(count));
    return count;
}

CommandPacket buildCommand(uint8_t seq, uint8_t code, uint16_t length, const uint8_t *payload,
                           size_t payloadLen)
{
    CommandPacket packet; // zero-initialised: every byte a command does not set is 0
    packet.bytes[0] = 0;  // report ID
    packet.bytes[1] = seq;
    packet.bytes[2] = code;
    // High byte first: a length of 0x0120 is stored as 0x01, 0x20.
    packet.bytes[3] = HighByteOf(length);
    packet.bytes[4] = LowByteOf(length);
    if (payload != nullptr) {
        // Offset 5 plus 512 fills the 517-byte array exactly; the length field keeps the caller's
        // value even when this cuts the payload.
        const size_t n = std::min(payloadLen, kMaxPayload);
        CopyBytes(packet.bytes.data() + kPayloadOffset, payload, int32_t(n));
    }
    return packet;
}

} // namespace korvex
