// Files from outside read without hanging and without following a final
// link, and the trust files (the trusted-key folder, its keys, the policy)
// taken only as root could have made them, the way ssh and sudo take theirs.
//
// Every file is opened with O_NOFOLLOW | O_NONBLOCK and must then be a
// regular file (fstat), else WrongFileType: a FIFO, device, socket, folder or
// a final symbolic link is refused unread, so nothing blocks in open().
//
// A trust file or folder must be owned by the trust owner (root; tests pass
// their own uid) and writable by it alone: no group or other write bit
// (TrustFileOwner, TrustFileWritable). The folder that holds it and every
// folder above must be owned by root or the trust owner and not writable by
// others unless sticky (/tmp: others can neither remove nor rename what is
// not theirs). A symbolic link on the way is followed by hand: the folders
// that hold the link must be safe, and so must what it ends at, which is then
// opened without following links. A trust file that does not exist is
// missing, not an error, but its folders are still checked: a policy deleted
// from a folder others may write to is refused, not taken as "no policy".
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "device/error.h"

namespace korvex::release {

constexpr uint kTrustOwner = 0; // root

// Reads a whole small regular file: ReleaseUnreadable (what() the reason),
// WrongFileType (what() what it is), or ReleaseTooLarge when it is larger
// than maxBytes; prefixed with path.
Result<QByteArray> readSmallFile(const QString &path, qint64 maxBytes);

// A trust file read as above once it is found safe: the errors of
// readSmallFile, TrustFileOwner (what() the owner's uid), TrustFileWritable
// (what() the mode, "0666"), prefixed with the file or folder at fault.
// missing is set (and the value empty) when the file does not exist.
Result<QByteArray> readTrustFile(const QString &path, qint64 maxBytes, uint owner, bool &missing);

// The files of a trust folder whose names end with suffix, sorted, each as a
// path inside the folder the link (if any) ends at. A folder that does not
// exist holds none; one that is not a folder is WrongFileType; the folder is
// checked as a trust file is.
Result<QStringList> listTrustFolder(const QString &folder, const QString &suffix, uint owner);

} // namespace korvex::release
