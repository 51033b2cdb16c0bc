/*
 * Turns a cell's text into a byte and a byte back into two digits; one bad character or a value
 * past 32 bits makes the whole text 0.
 */
#include "service/cell_value.h"

namespace korvex {

namespace {
constexpr uint64_t kMax32BitValue = 0xFFFFFFFFu;

int hexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return int(c - u'0');
    if (c >= u'a' && c <= u'f')
        return int(c - u'a') + 10;
    if (c >= u'A' && c <= u'F')
        return int(c - u'A') + 10;
    return -1;
}
} // namespace

uint8_t CellByte(const QString &text)
{
    if (text.isEmpty())
        return 0;
    uint64_t value = 0;
    for (const QChar ch : text) {
        const int digit = hexDigit(ch.unicode());
        if (digit < 0)
            return 0;
        value = value * 16 + uint64_t(digit);
        // Checked after each digit, so value stays below 2^36 and cannot wrap: "1FF" gives FF,
        // "100000000" gives 0.
        if (value > kMax32BitValue)
            return 0; // beyond 32 bits: stop before the value can grow further
    }
    return uint8_t(value & 0xFFu);
}

QString CellText(uint8_t byte)
{
    return QStringLiteral("%1").arg(unsigned(byte), 2, 16, QLatin1Char('0')).toUpper();
}

} // namespace korvex
