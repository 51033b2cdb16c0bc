#include "upgrade/log_text.h"

namespace korvex {
namespace {

constexpr char32_t kLastC0Control = 0x1F;
constexpr char32_t kDelete = 0x7F;
constexpr char32_t kFirstC1Control = 0x80;
constexpr char32_t kLastC1Control = 0x9F;
constexpr char32_t kLastBmp = 0xFFFF;
constexpr int kBmpHexDigits = 4;
constexpr int kAstralHexDigits = 8;
constexpr int kByteHexDigits = 2;
constexpr qsizetype kEscapeRoom = 16; // characters reserved beyond the line for escapes

struct CodeRange {
    char32_t first;
    char32_t last;
};

// Default-ignorable characters that are not format characters (Cf): shown as
// nothing, or not at all, by most fonts. Unicode's DerivedCoreProperties.
constexpr CodeRange kIgnorableNotFormat[] = {
    {0x034F, 0x034F},   // combining grapheme joiner
    {0x115F, 0x1160},   // Hangul choseong / jungseong fillers
    {0x17B4, 0x17B5},   // Khmer inherent vowels
    {0x180B, 0x180F},   // Mongolian free variation selectors (U+180E is Cf)
    {0x3164, 0x3164},   // Hangul filler
    {0xFE00, 0xFE0F},   // variation selectors
    {0xFFA0, 0xFFA0},   // halfwidth Hangul filler
    {0xFFF0, 0xFFF8},   // reserved, default-ignorable
    {0xE0000, 0xE0FFF}, // tags, variation selectors supplement, reserved
};

bool isIgnorableNotFormat(char32_t c)
{
    for (const CodeRange &r : kIgnorableNotFormat) {
        if (c >= r.first && c <= r.last)
            return true;
    }
    return false;
}

bool needsEscape(char32_t c)
{
    if (c <= kLastC0Control || c == kDelete || (c >= kFirstC1Control && c <= kLastC1Control))
        return true;
    if (QChar::isSurrogate(c)) // only an unpaired one comes here
        return true;
    switch (QChar::category(c)) {
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return isIgnorableNotFormat(c);
    }
}

QString hexDigits(char32_t c, int digits)
{
    return QString::number(uint(c), 16).rightJustified(digits, u'0').toUpper();
}

void appendEscape(QString &out, char32_t c)
{
    switch (c) {
    case U'\n':
        out += QLatin1String("\\n");
        return;
    case U'\r':
        out += QLatin1String("\\r");
        return;
    case U'\t':
        out += QLatin1String("\\t");
        return;
    default:
        break;
    }
    if (c <= kLastC1Control)
        out += QLatin1String("\\x") + hexDigits(c, kByteHexDigits);
    else if (c <= kLastBmp)
        out += QLatin1String("\\u") + hexDigits(c, kBmpHexDigits);
    else
        out += QLatin1String("\\U") + hexDigits(c, kAstralHexDigits);
}

// The code point at i and how many UTF-16 units it takes; an unpaired
// surrogate stands for itself.
char32_t codePointAt(const QString &s, qsizetype i, qsizetype &units)
{
    const QChar c = s.at(i);
    if (c.isHighSurrogate() && i + 1 < s.size() && s.at(i + 1).isLowSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(c, s.at(i + 1));
    }
    units = 1;
    return c.unicode();
}

} // namespace

QString escapeControlCharacters(const QString &line)
{
    qsizetype i = 0;
    qsizetype units = 1;
    while (i < line.size() && !needsEscape(codePointAt(line, i, units)))
        i += units;
    if (i == line.size())
        return line;
    QString out = line.left(i);
    out.reserve(line.size() + kEscapeRoom);
    while (i < line.size()) {
        const char32_t c = codePointAt(line, i, units);
        if (needsEscape(c))
            appendEscape(out, c);
        else
            out += line.mid(i, units);
        i += units;
    }
    return out;
}

} // namespace korvex
