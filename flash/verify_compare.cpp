/*
 * Checks the bytes that a file and its read-back share before looking at their lengths, then words
 * the outcome as one line of text.
 */
#include "flash/verify_compare.h"

#include <algorithm>
#include <cstring>

namespace korvex::flash {

namespace {

QString hexByte(uint8_t b)
{
    return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
}

} // namespace

Comparison compareReadBack(const QByteArray &file, const QByteArray &readBack)
{
    Comparison c;
    const qint64 common = std::min(file.size(), readBack.size());
    const auto *a = reinterpret_cast<const uint8_t *>(file.constData());
    const auto *b = reinterpret_cast<const uint8_t *>(readBack.constData());
    // A wrong byte outranks a short read: 60 of 100 bytes with byte 10 wrong gives Mismatch at 10,
    // not Short.
    if (std::memcmp(a, b, size_t(common)) != 0) {
        // The memcmp above found a difference, so at stays below common and both reads are in
        // range.
        const qint64 at = std::mismatch(a, a + common, b).first - a;
        c.kind = Comparison::Kind::Mismatch;
        c.offset = at;
        c.expected = a[at];
        c.actual = b[at];
        return c;
    }
    c.bytes = common;
    // For a 100-byte file, 128 bytes read back give Verified with bytes 100, and 60 give Short
    // with 60.
    c.kind = readBack.size() >= file.size() ? Comparison::Kind::Verified : Comparison::Kind::Short;
    return c;
}

QString describe(const Comparison &c, qint64 fileBytes)
{
    switch (c.kind) {
    case Comparison::Kind::Verified:
        return QStringLiteral("verified %1 bytes").arg(c.bytes);
    case Comparison::Kind::Mismatch:
        return QStringLiteral("first difference at offset %1 (0x%2): file %3, device %4")
            .arg(c.offset)
            .arg(QString::number(c.offset, 16).toUpper(), hexByte(c.expected), hexByte(c.actual));
    case Comparison::Kind::Short:
        break;
    }
    return QStringLiteral("read back only %1 of %2 bytes").arg(c.bytes).arg(fileBytes);
}

} // namespace korvex::flash
