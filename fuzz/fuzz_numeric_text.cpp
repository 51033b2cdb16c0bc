// The numeric text utilities against a plain reference written from their
// rules, on any text (digits, letters, other scripts, lone surrogates).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_text.h"
#include "service/core/numeric_text.h"

using namespace korvex;

namespace {

// --- The reference ------------------------------------------------------------

// The first character, A to Z lower-cased: 0-9 and a-f have their value, any
// other character 0.
int refDigit(char16_t c)
{
    if (c >= u'A' && c <= u'Z')
        c = char16_t(c + (u'a' - u'A'));
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    return 0;
}

// Positions counted from 1: an odd length makes the first character a byte of
// its own; then every two characters are one byte, high digit first.
std::vector<uint8_t> refHexToBytes(const QString &text)
{
    std::vector<uint8_t> out;
    const qsizetype length = text.size();
    qsizetype i = 1;
    if (length % 2 != 0) {
        out.push_back(uint8_t(refDigit(text[0].unicode())));
        i = 2;
    }
    while (i < length) {
        out.push_back(uint8_t(16 * refDigit(text[i - 1].unicode()) + refDigit(text[i].unicode())));
        i += 2;
    }
    return out;
}

// A character read as a decimal integer; nullopt where that conversion fails.
std::optional<unsigned> refDecimal(char16_t c)
{
    if (c < u'0' || c > u'9')
        return std::nullopt;
    return unsigned(c - u'0');
}

// nullopt stands for the invalid-integer error.
std::optional<std::string> refDecimalToHex64(const QString &text)
{
    static const char kMax[] = "18446744073709551615"; // 2^64 - 1, twenty digits
    const qsizetype length = text.size();
    if (length == 0)
        return std::string(16, '0');
    if (length > 20)
        return std::string(16, 'F');
    if (length == 20) {
        for (qsizetype i = 0; i < 20; ++i) {
            const std::optional<unsigned> d = refDecimal(text[i].unicode());
            if (!d)
                return std::nullopt;
            const unsigned limit = unsigned(kMax[i] - '0');
            if (*d > limit)
                return std::string(16, 'F');
            if (*d < limit)
                break;
        }
    }
    // Horner's rule in 128 bits: the value is known to fit 64 bits here.
    unsigned __int128 value = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const std::optional<unsigned> d = refDecimal(text[i].unicode());
        if (!d)
            return std::nullopt;
        value = value * 10 + *d;
    }
    FUZZ_CHECK(value <= ~uint64_t(0));
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(value));
    return std::string(hex);
}

int64_t refHexToInt64(const QString &text)
{
    const std::vector<uint8_t> bytes = refHexToBytes(text);
    if (bytes.empty())
        return 0;
    if (bytes.size() > 8)
        return -1;
    uint64_t value = 0;
    for (uint8_t b : bytes)
        value = value * 256 + b;
    return static_cast<int64_t>(value);
}

// --- The checks ---------------------------------------------------------------

void checkText(const QString &text)
{
    if (!text.isEmpty()) {
        FUZZ_CHECK(HexDigitValue(text) == refDigit(text[0].unicode()));
        FUZZ_CHECK(HexDigitValue(text.left(1)) == HexDigitValue(text));
    }
    FUZZ_CHECK(HexToBytes(text) == refHexToBytes(text));
    FUZZ_CHECK(HexToInt64(text) == refHexToInt64(text));

    const std::optional<std::string> want = refDecimalToHex64(text);
    std::optional<std::string> got;
    try {
        got = DecimalToHex64(text).toStdString();
    } catch (const InvalidIntegerError &) {
        got = std::nullopt;
    }
    FUZZ_CHECK(got == want);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = fuzz::textFromBytes(data, size);
    checkText(text);
    // The key filter converts the box's text with a typed digit at its end.
    checkText(text + QLatin1Char('7'));
    return 0;
}
