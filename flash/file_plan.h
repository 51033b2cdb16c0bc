// The files a korvex-flash command needs, checked before any device is
// touched: which file goes to which part, each with its size and SHA-256.
//
// download takes one or two files and tells each one's kind by its first two
// bytes ("CY": main firmware, part1; FF 00: FPGA bitstream, part2). With one
// file its partner is the same name with the other kind's extension in place
// of the last one, matched in any case (fw-1.4.2.img pairs with fw-1.4.2.bit,
// BOARD.IMG with BOARD.BIT; see station/image_files.h); a partner that does
// not exist is not sent (with --both the download is refused instead), and
// several that match in different cases are refused as ambiguous.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include <QByteArray>
#include <QString>

#include "device/error.h"
#include "flash/cli_options.h"
#include "station/station_events.h"

namespace korvex::flash {

constexpr qint64 kMaxImageBytes = 64ll << 20; // larger files are refused (exit 4)

struct PlannedFile {
    station::Part part = station::Part::Part1; // Part1, Part2, Fpga (write-fpga) or Verify
    QString path;
    qint64 size = 0;
    QByteArray sha256; // lower-case hex
    QByteArray bytes;  // the content hashed: what is sent and verified
    QString shown;     // a release's part: how the output names it ("board.korvex:x.img")
};

// The release a run sends; empty version: loose files.
struct ReleaseRecord {
    QString file;
    QString version;
    QString sha256;         // of the release file
    QString keyId;          // the trusted key that signed it; empty: unsigned
    QString keyFingerprint; // that key's fingerprint (release::keyFingerprint); empty: unsigned
    QString trustedComment; // the signature's trusted comment; empty: unsigned
    QString manifestSha256; // of the release's manifest.json (the unit's record names it)
    std::vector<uint16_t> productIds; // the products it is for: no other unit takes a command
};

struct FilePlan {
    std::set<station::Part> parts;  // download / write-*: the image parts that will be sent
    std::vector<PlannedFile> files; // in sending order
    QString note;                   // a remark for a person (a partner that is not there)
    ReleaseRecord release;
    // A release's parts, held in sealed memory files (path /proc/self/fd/N)
    // for as long as the plan lives: nothing of a release touches the disk.
    std::vector<std::shared_ptr<const int>> pinned;
};

// The plan, or why not (with what to do): FileMissing, FileError,
// FileTooLarge, FileUnrecognised, FileExists and FileWriteError (read-flash's
// OUT), PartnerAmbiguous, PartMissing (--both), ReleaseRequired, or the
// release library's code of a release (or policy, or key) it refused.
Result<FilePlan> checkFiles(const Options &options);

} // namespace korvex::flash
