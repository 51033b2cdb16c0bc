// Turns fuzz bytes into text for the harnesses of QString functions. An input
// that starts with 0xFF is UTF-16 (little-endian code units, lone surrogates
// and all) after that byte; any other input is Latin-1, one character a byte,
// so that a seed file is plain text.
#pragma once

#include <cstddef>
#include <cstdint>

#include <QString>

namespace korvex::fuzz {

constexpr uint8_t kUtf16Marker = 0xFF;

inline QString textFromBytes(const uint8_t *data, size_t size)
{
    if (size > 0 && data[0] == kUtf16Marker) {
        QString text;
        for (size_t i = 1; i + 1 < size; i += 2)
            text.append(QChar(char16_t(data[i] | data[i + 1] << 8)));
        return text;
    }
    QString text;
    for (size_t i = 0; i < size; ++i)
        text.append(QChar(char16_t(data[i])));
    return text;
}

} // namespace korvex::fuzz
