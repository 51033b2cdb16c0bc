// Small helpers shared by the tests of the service procedures.
#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include "sim/korvex_device_model.h"

namespace korvex::testing {

// The sequence byte of the n-th command (0-based) of one procedure.
inline uint8_t expectedSeq(size_t n) { return n == 0 ? 0xF0 : uint8_t(n & 0x0F); }

inline std::vector<uint8_t> sequenceBytes(const KorvexDeviceModel &model)
{
    std::vector<uint8_t> seqs;
    for (const RecordedCommand &c : model.commands())
        seqs.push_back(c.seq);
    return seqs;
}

inline std::vector<uint8_t> expectedSequence(size_t count)
{
    std::vector<uint8_t> seqs;
    for (size_t i = 0; i < count; ++i)
        seqs.push_back(expectedSeq(i));
    return seqs;
}

inline QString writeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &data)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return QString();
    return path;
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// A deterministic byte pattern that does not repeat every 256 or 512 bytes.
inline QByteArray patternBytes(int size)
{
    QByteArray data(size, '\0');
    for (int i = 0; i < size; ++i)
        data[i] = char((i * 7 + i / 251) & 0xFF);
    return data;
}

inline QStringList entries(const QString &dirPath)
{
    return QDir(dirPath).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                   QDir::Name);
}

} // namespace korvex::testing
