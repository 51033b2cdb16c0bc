/*
 * Converts between decimal text, hexadecimal text, bytes and 64-bit values. Hexadecimal text goes
 * one character at a time through HexDigitValue into HexToBytes, and HexToInt64 folds those bytes
 * into a number; a bad character on this path counts as 0. Decimal text has a path of its own,
 * which compares it with the 64-bit limit before summing and throws on a bad character it reads.
 */
#include "service/core/numeric_text.h"

#include <array>

namespace korvex {

namespace {

constexpr int kMaxDecimalDigits = 20; // digits of 2^64 - 1
constexpr int kHexDigitsOf64Bits = 16;
constexpr size_t kBytesOf64Bits = 8;

// 2^64 - 1, the largest value a 20-digit text may hold.
constexpr std::array<char, kMaxDecimalDigits> kMaxUint64Digits = {'1', '8', '4', '4', '6', '7', '4',
                                                                  '4', '0', '7', '3', '7', '0', '9',
                                                                  '5', '5', '1', '6', '1', '5'};

// 10^0 .. 10^19.
constexpr std::array<uint64_t, kMaxDecimalDigits> kPowersOfTen = [] {
    std::array<uint64_t, kMaxDecimalDigits> p{};
    uint64_t v = 1;
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = v;
        // After the last entry, 10^19, this wraps once more; unsigned wrap is defined, so the
        // constant expression stays valid, and the wrapped value is not stored.
        v *= 10;
    }
    return p;
}();

// The value of one character read as a decimal integer; anything but 0..9 fails.
int decimalDigitOf(QChar c)
{
    const char16_t u = c.unicode();
    if (u < u'0' || u > u'9')
        throw InvalidIntegerError(QString(c));
    return int(u - u'0');
}

QString allF() { return QString(kHexDigitsOf64Bits, QLatin1Char('F')); }

} // namespace

int HexDigitValue(const QString &text)
{
    if (text.isEmpty())
        return 0; // callers pass one character; an empty text reads as 0
    char16_t c = text.at(0).unicode();
    if (c >= u'A' && c <= u'Z')
        c = char16_t(c - u'A' + u'a');
    if (c >= u'0' && c <= u'9')
        return int(c - u'0');
    if (c >= u'a' && c <= u'f')
        return int(c - u'a') + 10;
    return 0;
}

std::vector<uint8_t> HexToBytes(const QString &text)
{
    const qsizetype len = text.size();
    std::vector<uint8_t> bytes;
    bytes.reserve(size_t((len + 1) / 2));
    qsizetype i = 0; // 0-based position of the next pair
    // The single leading digit becomes a byte of its own and the pairs start at index 1: "ABC"
    // gives 0A BC.
    if (len % 2 == 1) {
        bytes.push_back(uint8_t(HexDigitValue(text.mid(0, 1))));
        i = 1;
    }
    for (; i + 1 < len; i += 2) {
        const int high = HexDigitValue(text.mid(i, 1));
        const int low = HexDigitValue(text.mid(i + 1, 1));
        bytes.push_back(uint8_t(high * 16 + low));
    }
    return bytes;
}

QString DecimalToHex64(const QString &text)
{
    const qsizetype len = text.size();
    if (len == 0)
        return QString(kHexDigitsOf64Bits, QLatin1Char('0'));
    // Length alone decides, and the characters are not checked: 21 zeros also give all F.
    if (len > kMaxDecimalDigits)
        return allF();
    if (len == kMaxDecimalDigits) {
        // Compares from the highest digit, and the first difference settles it:
        // 18446744073709551616 is above the limit only in its last digit, 6 against 5. A text that
        // runs to the end equals the limit and fits.
        for (qsizetype i = 0; i < len; ++i) {
            const int digit = decimalDigitOf(text.at(i));
            const int limit = kMaxUint64Digits[size_t(i)] - '0';
            if (digit > limit)
                return allF();
            if (digit < limit)
                break;
        }
    }
    // Here len <= 20 and the value is at most 2^64 - 1: the sum cannot overflow.
    uint64_t sum = 0;
    for (qsizetype i = 0; i < len; ++i) {
        const auto digit = uint64_t(decimalDigitOf(text.at(i)));
        sum += digit * kPowersOfTen[size_t(len - 1 - i)];
    }
    QString out;
    out.reserve(kHexDigitsOf64Bits);
    // Goes from the high byte to the low one, two digits each: "255" gives fourteen zeros and then
    // FF.
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto byte = unsigned((sum >> shift) & 0xFFu);
        out += QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

int64_t HexToInt64(const QString &text)
{
    const std::vector<uint8_t> bytes = HexToBytes(text);
    if (bytes.empty())
        return 0;
    // Counts bytes, not the value, so 18 zeros give -1; sixteen F digits give -1 too, through the
    // conversion at the end.
    if (bytes.size() > kBytesOf64Bits)
        return -1;
    uint64_t value = 0;
    for (uint8_t b : bytes)
        value = (value << 8) | b;
    return int64_t(value);
}

} // namespace korvex
