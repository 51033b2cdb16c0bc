// The device procedures: straight-line steps over one opened unit. The same
// code runs under the window, korvex-flash and the station window; each
// front end opens the session, runs a procedure and words its events.
// Nothing is read from a file here: the procedures take bytes.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QString>

#include "device/error.h"
#include "device/unit_session.h"

namespace korvex {

// The two parts of an image upgrade: the controller image (part1) and the
// FPGA bitstream (part2).
enum class ImagePart { Part1, Part2 };
// "part1", "part2": how an error's place and context name the part.
QString imagePartName(ImagePart part);
Stage stageOf(ImagePart part);

// The image parts an upgrade wrote (in order) and the part whose erase went
// out and that was not written again (the unit then needs a new download of it).
struct UpgradedParts {
    std::vector<ImagePart> done;
    std::vector<ImagePart> erased;
};

// The part parameter (0x12 payload) of the FPGA image upgrade: the flash region
// part2 is written to. The flash read-back selects the same region, so that what
// an upgrade wrote can be read back and compared.
constexpr std::array<uint8_t, 4> kFpgaImageRegion{0x00, 0x20, 0x01, 0x00};
constexpr qint64 kSaveFlashBytes = 1 << 20; // what "Save" reads back: 1 MiB

// One image part: open, part parameter, erase, the chunks, (part2: size and
// load), finish; each acknowledged in paced waits. A closing session sends no
// erase; a stop during the chunks ends it Interrupted with the part erased.
// Starts a run (sequence 0xF0, the stop cleared).
Result<UpgradedParts> programPart(UnitSession &s, const QByteArray &image, ImagePart part);

// The direct FPGA configuration ("Wr FPGA"): the fixed commands, the chunks,
// then the end commands (sent after a stop too). Bounded waits.
Error configureFpga(UnitSession &s, const QByteArray &bitstream);

// The flash read-back of the region with this part parameter: whole replies
// until at least `bytes` bytes have arrived (the last reply is kept whole).
// value holds what arrived, also when the read-back failed or was stopped (a
// stop between two requests: Interrupted with place.command unset).
Result<QByteArray> readBack(UnitSession &s, const std::array<uint8_t, 4> &region, qint64 bytes);

// The status query: written, shown (a Sent line), the sequence advanced
// whether or not it went out, and not waited for. Ok once it is written.
Error sendStatusQuery(UnitSession &s);
// Lets the status answer in for at most ms: ok when it came, NoAnswer when
// not, or why the wait ended.
Error awaitStatusAnswer(UnitSession &s, uint32_t ms);

// The I2C query: 11 passes, each shown (a Sent line) and acknowledged.
Error i2cRead(UnitSession &s);

} // namespace korvex
