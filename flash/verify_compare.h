// Comparing a bitstream with what the device read back: either every byte of
// the file was read back equal, or the first offset where they differ, with
// both bytes. A read-back shorter than the file is no proof.
#pragma once

#include <cstdint>

#include <QByteArray>
#include <QString>

namespace korvex::flash {

struct Comparison {
    enum class Kind { Verified, Mismatch, Short };
    Kind kind = Kind::Short;
    qint64 bytes = 0;     // Verified: the bytes compared; Short: the bytes read back
    qint64 offset = -1;   // Mismatch: the first differing offset
    uint8_t expected = 0; // Mismatch: the file's byte there
    uint8_t actual = 0;   // Mismatch: the device's byte there
};

// Compares the file's bytes with the read-back; bytes read back past the
// file's end (the last reply is kept whole) are not compared.
Comparison compareReadBack(const QByteArray &file, const QByteArray &readBack);

// "verified N bytes" / "first difference at offset N (0x...): file XX, device YY"
// / "read back only N of M bytes".
QString describe(const Comparison &c, qint64 fileBytes);

} // namespace korvex::flash
