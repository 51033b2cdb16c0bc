#include "device/hid_types.h"

#include <cstring>

namespace korvex {

QString systemErrorText(uint32_t code)
{
    QString text = QString::fromLocal8Bit(std::strerror(int(code)));
    // Keep the message a single clean phrase: no trailing blanks, control
    // characters or full stops, and no control characters inside.
    for (QChar &c : text) {
        if (c.unicode() < 0x20)
            c = QLatin1Char(' ');
    }
    while (!text.isEmpty()) {
        const QChar last = text.back();
        if (last == QLatin1Char(' ') || last == QLatin1Char('.') || last.unicode() < 0x20)
            text.chop(1);
        else
            break;
    }
    return text;
}

} // namespace korvex
