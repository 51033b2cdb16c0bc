// read-flash's OUT. It is only ever a regular file: device nodes, FIFOs,
// sockets, folders and symbolic links are refused, and an existing file is
// replaced only when asked (--force). The read-back goes into a temporary file
// of a unique name (created with O_EXCL) in OUT's own folder, which is renamed
// over OUT once complete and cut to the size asked for; "-" sends the bytes to
// stdout instead (the temporary file then lives in the temporary folder).
// A stopped or failed read leaves OUT as it was and removes the temporary file.
// release create's outputs are StagedFiles (below).
#pragma once

#include <functional>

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

// A new file written whole before it takes its name (release create's
// outputs). stage() creates a temporary file in the target's own folder
// (O_CREAT | O_EXCL | O_NOFOLLOW: never a file that was there, never through a
// link), writes every byte and forces it to the disk, each step checked.
// place() renames it to the target: without replace never over anything
// (RENAME_NOREPLACE, else link and unlink), with replace over a regular file
// only (never a symbolic link, folder or device); then the folder is forced
// to the disk. A failure leaves the target as it was and removes the
// temporary file; the destructor removes one not placed.
class StagedFile {
public:
    explicit StagedFile(QString path);
    ~StagedFile();
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // FileWriteError with the system's reason; ok once the bytes are on the disk.
    Error stage(const QByteArray &bytes);
    // FileExists (there is a file and no replace), FileWriteError otherwise.
    Error place(bool replace);
    // Removes the file place() made, when it made a new one (a later output
    // failed); a file it replaced cannot be brought back.
    void unplace();

    // Tests only: called with the target's path just before place() looks at
    // the target, to plant something there.
    static void setBeforePlaceHook(std::function<void(const QString &)> hook);

private:
    void drop();
    Error fail(const QString &what, int code);

    const QString path_;
    int dir_ = -1;
    QByteArray name_;
    QByteArray temp_;
    bool placedNew_ = false;
};

} // namespace korvex::flash
