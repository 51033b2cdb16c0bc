// read-flash's OUT. It is only ever a regular file: device nodes, FIFOs,
// sockets, folders and symbolic links are refused, and an existing file is
// replaced only when asked (--force). The read-back goes into a temporary file
// of a unique name (created with O_EXCL) in OUT's own folder, which is renamed
// over OUT once complete and cut to the size asked for; "-" sends the bytes to
// stdout instead (the temporary file then lives in the temporary folder).
// A stopped or failed read leaves OUT as it was and removes the temporary file.
#pragma once

#include <QByteArray>
#include <QString>

#include "device/error.h"

namespace korvex::flash {

class OutputFile {
public:
    OutputFile(QString path, bool force);
    ~OutputFile(); // removes a temporary file not committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Whether OUT may be written, before any device is touched: ok, or the
    // problem with what to do about it (FileExists: there is a file and no
    // --force; FileWriteError: anything else).
    static Error check(const QString &path, bool force);

    bool toStdout() const { return path_ == QLatin1String("-"); }
    const QString &path() const { return path_; }

    // Creates the temporary file; ok, or the problem.
    Error create();
    const QString &tempPath() const { return temp_; }
    // Writes data as the temporary file's whole content; ok, or the problem.
    Error write(const QByteArray &data);
    // Size of what the temporary file holds now (-1 when there is none).
    qint64 tempSize() const;

    // Cuts the temporary file to bytes and moves it to OUT (or copies it to
    // stdout). Checks OUT again first: a file that appeared meanwhile is not
    // replaced without --force (FileExists). Ok, or the problem.
    Error commit(qint64 bytes);
    void discard();

private:
    Error commitToStdout(qint64 bytes);

    const QString path_;
    const bool force_;
    QString temp_;
};

// read-flash: the bytes read back, cut to size, become OUT (through a
// temporary file); ok, or the file problem (FileExists, FileWriteError).
Error keepReadBack(const QString &path, bool force, const QByteArray &bytes, qint64 size);

} // namespace korvex::flash
