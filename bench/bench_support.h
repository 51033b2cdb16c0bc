// What both benchmarks share: the 64 KiB test bitstream, the protocol floor of
// the default pace and the clocks they read.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include <QByteArray>
#include <QFile>
#include <QString>

#include "device/unit_session.h"
#include "device/command_packet.h"

namespace korvex::bench {

constexpr int kBitstreamBytes = 64 * 1024;
constexpr int kCommandsBesideChunks = 6; // 15 12 10 ... 13 17 16

inline int chunkCount() { return (kBitstreamBytes + int(kMaxPayload) - 1) / int(kMaxPayload); }
inline int commandCount() { return chunkCount() + kCommandsBesideChunks; }

// The default pace's floor: every acknowledgement is noticed at the end of a
// 50 ms step.
inline double protocolFloorMs() { return double(commandCount()) * kPumpStepMs; }

// A bitstream (FF 00 first) of kBitstreamBytes, written to path. Empty on failure.
inline QByteArray writeBitstream(const QString &path)
{
    QByteArray image(kBitstreamBytes, Qt::Uninitialized);
    for (int i = 0; i < kBitstreamBytes; ++i)
        image[i] = char((i * 31 + i / 509) & 0xFF);
    image[0] = char(0xFF);
    image[1] = char(0x00);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(image) != image.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return {};
    }
    return image;
}

inline double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// CPU time of the whole process so far, in seconds.
inline double cpuSeconds()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto sec = [](const timeval &tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

} // namespace korvex::bench
