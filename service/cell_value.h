// The value of one byte cell of the raw report console (and of its report ID box).
#pragma once

#include <cstdint>

#include <QString>

namespace korvex {

// The text read as a hexadecimal number as if "$" stood before it: one or more
// hex digits (0-9, a-f, A-F), no sign, blank or prefix of its own, value within
// 32 bits. Anything else reads as 0. The cell's byte is the low 8 bits.
uint8_t CellByte(const QString &text);

// The text a cell shows after it was read: exactly two upper-case hex digits.
QString CellText(uint8_t byte);

} // namespace korvex
