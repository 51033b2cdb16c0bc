#include "upgrade/log_text.h"

namespace korvex {
namespace {

constexpr char16_t kLastC0Control = 0x1F;
constexpr char16_t kDelete = 0x7F;
constexpr char16_t kFirstC1Control = 0x80;
constexpr char16_t kLastC1Control = 0x9F;
constexpr char16_t kLineSeparator = 0x2028;
constexpr char16_t kParagraphSeparator = 0x2029;

bool needsEscape(char16_t c)
{
    return c <= kLastC0Control || c == kDelete || (c >= kFirstC1Control && c <= kLastC1Control)
           || c == kLineSeparator || c == kParagraphSeparator;
}

void appendEscape(QString &out, char16_t c)
{
    switch (c) {
    case u'\n':
        out += QLatin1String("\\n");
        return;
    case u'\r':
        out += QLatin1String("\\r");
        return;
    case u'\t':
        out += QLatin1String("\\t");
        return;
    default:
        break;
    }
    if (c <= 0xFF)
        out += QLatin1String("\\x")
               + QString::number(unsigned(c), 16).rightJustified(2, u'0').toUpper();
    else
        out += QLatin1String("\\u") + QString::number(unsigned(c), 16);
}

} // namespace

QString escapeControlCharacters(const QString &line)
{
    qsizetype i = 0;
    while (i < line.size() && !needsEscape(line.at(i).unicode()))
        ++i;
    if (i == line.size())
        return line;
    QString out = line.left(i);
    out.reserve(line.size() + 8);
    for (; i < line.size(); ++i) {
        const char16_t c = line.at(i).unicode();
        if (needsEscape(c))
            appendEscape(out, c);
        else
            out += QChar(c);
    }
    return out;
}

} // namespace korvex
