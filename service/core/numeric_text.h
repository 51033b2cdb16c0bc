// Numeric text utilities: decimal and hexadecimal text, byte sequences and 64-bit
// values. Pure functions with explicit lengths: no globals, no I/O.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <QString>

#include "device/command_packet.h"

namespace korvex {

// HighByteOf and LowByteOf come with the command packet.

// Thrown by DecimalToHex64 for a character that is not a decimal digit.
struct InvalidIntegerError : std::invalid_argument {
    explicit InvalidIntegerError(const QString &text)
        : std::invalid_argument(("'" + text + "' is not a valid integer value").toStdString())
    {
    }
};

// Value 0..15 of the first character (other characters give 0). text must not be empty.
int HexDigitValue(const QString &text);
// Odd length reads as if a 0 stood before it; non-hex characters count as 0.
std::vector<uint8_t> HexToBytes(const QString &text);
// 16 upper-case hex digits; more than 20 characters or above 2^64-1 saturate to all F.
QString DecimalToHex64(const QString &text);
// Big-endian value of HexToBytes(text); more than 8 bytes gives -1.
int64_t HexToInt64(const QString &text);

} // namespace korvex
