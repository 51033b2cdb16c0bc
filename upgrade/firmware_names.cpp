/*
 * Derives two paths, ending in img and bit, from one chosen path, and recognises each kind of
 * content by its first two bytes.
 */
#include "upgrade/firmware_names.h"

#include <cstdint>

namespace korvex {

QString defaultDirectorySeparators()
{
#ifdef Q_OS_WIN
    return QStringLiteral("\\/:");
#else
    return QStringLiteral("/");
#endif
}

void splitChosenName(const QString &chosen, const QString &separators, QString &directory,
                     QString &namePart)
{
    // Without a separator, cut + 1 is 0: the directory is empty and the name is everything.
    qsizetype cut = -1;
    for (qsizetype i = chosen.size() - 1; i >= 0; --i) {
        if (separators.contains(chosen.at(i))) {
            cut = i;
            break;
        }
    }
    directory = chosen.left(cut + 1);
    namePart = chosen.mid(cut + 1);
}

QString baseOfNamePart(const QString &namePart)
{
    // Every character but the last is examined, as a 16-bit code unit.
    for (qsizetype i = 0; i + 1 < namePart.size(); ++i) {
        // The first dot ends the stem and is kept: a.b.c gives "a.", then a.img and a.bit. A dot
        // in last place survives through the plain return.
        if (namePart.at(i).unicode() == 0x2E)
            return namePart.left(i + 1);
    }
    return namePart;
}

FirmwareNames deriveFirmwareNames(const QString &chosen, const QString &separators)
{
    QString directory;
    QString namePart;
    splitChosenName(chosen, separators, directory, namePart);
    const QString stem = directory + baseOfNamePart(namePart);
    return {stem + QStringLiteral("img"), stem + QStringLiteral("bit")};
}

bool isMainFirmwareImage(const QByteArray &content)
{
    // The size check comes first, so short content is never indexed.
    return content.size() >= 2 && uint8_t(content[0]) == 0x43 && uint8_t(content[1]) == 0x59;
}

bool isFpgaBitstream(const QByteArray &content)
{
    return content.size() >= 2 && uint8_t(content[0]) == 0xFF && uint8_t(content[1]) == 0x00;
}

} // namespace korvex
