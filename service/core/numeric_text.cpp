#include "service/core/numeric_text.h"

namespace korvex {

uint8_t HighByteOf(uint16_t v) { return uint8_t((v & 0xFF00u) >> 8); }
uint8_t LowByteOf(uint16_t v) { return uint8_t(v & 0xFFu); }

} // namespace korvex
