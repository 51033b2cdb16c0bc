// The device protocol's output packet: a plain value, no I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvex {

constexpr size_t kPacketSize = 517; // report ID + 516 bytes
constexpr size_t kPayloadOffset = 5;
constexpr size_t kMaxPayload = 512;
constexpr size_t kInputDataSize = 128; // input report = report ID + 128 bytes
constexpr uint8_t kFirstSeqNo = 0xF0;

namespace cmd {
constexpr uint8_t kFpgaStep = 0x01;
constexpr uint8_t kFpgaData = 0x03;
constexpr uint8_t kFpgaDataEnd = 0x04;
constexpr uint8_t kFpgaParam = 0x05;
constexpr uint8_t kFpgaOpen = 0x06;
constexpr uint8_t kStatus = 0x08;
constexpr uint8_t kErase = 0x10;
constexpr uint8_t kDownload = 0x11;
constexpr uint8_t kPartParam = 0x12;
constexpr uint8_t kSize = 0x13;
constexpr uint8_t kReadBack = 0x14;
constexpr uint8_t kOpen = 0x15;
constexpr uint8_t kFinish = 0x16;
constexpr uint8_t kLoad = 0x17;
constexpr uint8_t kI2cRead = 0x18;
} // namespace cmd

// Bits 15..8 and 7..0 of a 16-bit value.
uint8_t HighByteOf(uint16_t v);
uint8_t LowByteOf(uint16_t v);

// Copies count bytes; a count of 0 or less copies nothing. Returns count.
int32_t CopyBytes(uint8_t *dest, const uint8_t *src, int32_t count);

struct CommandPacket {
    std::array<uint8_t, kPacketSize> bytes{};

    uint8_t seq() const { return bytes[1]; }
    uint8_t code() const { return bytes[2]; }
    uint16_t length() const { return uint16_t(bytes[3] << 8 | bytes[4]); }
    const uint8_t *payload() const { return bytes.data() + kPayloadOffset; }
};

// Builds a zeroed packet: byte 1 seq, byte 2 code, bytes 3-4 length (high byte
// first), payloadLen bytes (at most 512, more are not copied) from byte 5.
CommandPacket buildCommand(uint8_t seq, uint8_t code, uint16_t length,
                           const uint8_t *payload = nullptr, size_t payloadLen = 0);

} // namespace korvex
