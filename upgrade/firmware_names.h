// Names and kinds of the two device images that belong together: the chosen
// file's folder and base name give the ".img" (controller firmware, part1) and
// the ".bit" (FPGA bitstream, part2) names. Pure functions: no file access.
#pragma once

#include <QByteArray>
#include <QString>

namespace korvex {

struct FirmwareNames {
    QString imageName;     // directory part + base + "img"
    QString bitstreamName; // directory part + base + "bit"
};

// The characters that end the directory part of a path on this platform:
// "\", "/" and ":" on Windows, "/" elsewhere.
QString defaultDirectorySeparators();

// Splits at the last character of separators; directory keeps that character.
void splitChosenName(const QString &chosen, const QString &separators, QString &directory,
                     QString &namePart);

// The name part cut after its first dot; the last character is never examined,
// and a name part without a dot (before its last character) is kept whole.
QString baseOfNamePart(const QString &namePart);

FirmwareNames deriveFirmwareNames(const QString &chosen,
                                  const QString &separators = defaultDirectorySeparators());

// The first two bytes tell the kind: "CY" for the controller image, FF 00 for
// the bitstream. Files shorter than two bytes are never recognised.
bool isMainFirmwareImage(const QByteArray &content);
bool isFpgaBitstream(const QByteArray &content);

} // namespace korvex
