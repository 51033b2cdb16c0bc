// manifest.json, the part of a release that is signed: what the release is
// (version, products) and, for each firmware part, the file that holds it,
// its size and SHA-256. An example:
//   {
//       "format": 1,
//       "notes": "Fixes the start-up hang.",
//       "parts": [
//           { "file": "board-1.4.2.img", "part": "part1", "sha256": "...", "size": 61440 },
//           { "file": "board-1.4.2.bit", "part": "part2", "sha256": "...", "size": 340000 }
//       ],
//       "productIds": [ "00f8", "00f9" ],
//       "version": "1.4.2"
//   }
// "notes" may be missing; every other field is required. Unknown fields are
// kept out of the result but covered by the signature like the rest.
#pragma once

#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "device/error.h"

namespace korvex::release {

constexpr int kManifestFormat = 1;
constexpr qint64 kMaxPartBytes = 64ll << 20;        // the largest image korvex-flash sends
constexpr qint64 kMaxManifestBytes = 256ll * 1024;  // a manifest larger than this is refused
constexpr qsizetype kMaxVersionChars = 64;          // letters, digits and . _ + -
constexpr qsizetype kMaxFileNameChars = 128;        // letters, digits and . _ + -
const QString kPart1Name = QStringLiteral("part1"); // the controller image, sent first
const QString kPart2Name = QStringLiteral("part2"); // the FPGA bitstream

struct ManifestPart {
    QString part; // kPart1Name or kPart2Name
    QString file; // the archive entry that holds it
    qint64 size = 0;
    QString sha256; // 64 lower-case hex digits
};

struct Manifest {
    int format = kManifestFormat;
    QString version;
    QStringList productIds;          // 4 lower-case hex digits each, "00f8"
    std::vector<ManifestPart> parts; // part1 before part2, one or both
    QString notes;
};

// A name a release may hold: 1 to kMaxFileNameChars of letters, digits and
// . _ + -, not starting with a dot.
bool isPlainFileName(const QString &name);
bool isVersionText(const QString &version);

// Reads and checks a manifest: ManifestNotJson, ManifestDuplicateKey,
// ManifestMissingField, ManifestBadField or ManifestUnknownFormat, what()
// naming the field (or the JSON reader's message, or the format found).
Result<Manifest> parseManifest(const QByteArray &json);
// ManifestDuplicateKey when one object of a valid JSON text holds a key
// twice (after unescaping: "a" and "\u0061" are one key), what() its path
// ("parts[0].size"); no error otherwise. At every level of objects.
Error findDuplicateKey(const QByteArray &json);
// The manifest's JSON, the same bytes for the same manifest.
QByteArray manifestJson(const Manifest &manifest);

} // namespace korvex::release
