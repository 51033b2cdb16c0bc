/*
 * Turns the typed error and result of a unit's run into text for the user. reasonOf is the way in
 * for a run that did not pass: failureReason picks the sentence by error code, whereOf supplies
 * the place, errorText the system's reason, and reasonOf then appends the parts left erased. Error
 * codes choose the words; an error's own text is at most quoted. The functions keep no state
 * between calls, so they can be called in any order.
 */
#include "flash/result_words.h"

#include <QStringList>

#include "station/result_names.h"

namespace korvex::flash {

using namespace korvex::station;

namespace {

QString hex(uint32_t v) { return QString::number(v, 16).toUpper(); }

// Pads to two digits, so that 5 reads "05" and bytes line up in a comparison.
QString hexByte(uint8_t b)
{
    return QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
}

// The number in brackets is hexadecimal without a prefix: errno 19 (ENODEV) ends in "(13)".
QString errorText(int code)
{
    return QStringLiteral("%1 (%2)").arg(systemErrorText(uint32_t(code)), hex(uint32_t(code)));
}

// Where the error happened, then its own words: "part2, chunk 3 of 9: failed
// to send command 0x11: No such device (13)". Only an error that says where
// has its own words shown: without a place they name no more than its code.
// fallback stands for an error without words; withErrno: the system's
// reason always ends it.
QString detailOf(const Error &e, const QString &fallback, bool withErrno)
{
    const QString where = whereOf(e);
    // The place decides first: without one, e.what() is passed over even when it has text, and
    // fallback is used.
    QString inner = where.isEmpty() || e.what().isEmpty() ? fallback : e.what();
    // withErrno appends the system's reason even when its code is 0. Without withErrno, it is
    // appended just for a nonzero code.
    if (withErrno || e.systemError() != 0) {
        const QString sys = errorText(e.systemError());
        // An empty inner arises when the fallback is empty and the error has no place or no words;
        // the system's reason then stands alone, with no leading colon.
        inner = inner.isEmpty() ? sys : inner + QStringLiteral(": ") + sys;
    }
    return where.isEmpty() ? inner : where + QStringLiteral(": ") + inner;
}

QString timeoutReason(const Error &e, int timeoutS)
{
    // The limit stored with the error wins over the caller's: limitS 5 with timeoutS 30 says
    // "within 5 s", while limitS 0 says "within 30 s".
    const int limit = e.place.limitS > 0 ? e.place.limitS : timeoutS;
    const QString advice = QStringLiteral(
        "; check the cable and the unit, then run again (--timeout sets the limit)");
    if (whereOf(e).isEmpty())
        return QStringLiteral("no acknowledgement within %1 s").arg(limit) + advice;
    // The limit is just the fallback here: an error with a place and its own words shows those
    // words instead of the seconds.
    return QStringLiteral("no acknowledgement: ")
           + detailOf(e, QStringLiteral("no reply within %1 s").arg(limit), false) + advice;
}

QString removedReason(const Error &e)
{
    const QString advice = QStringLiteral("; plug it in and run the command again");
    // detailOf starts with the place, so it is not added again here. "gone" stands in when the
    // error has a place but no words.
    if (!whereOf(e).isEmpty())
        return QStringLiteral("device removed: ") + detailOf(e, QStringLiteral("gone"), false)
               + advice;
    // With no place but a system code, the code is still worth showing, so it goes in brackets.
    if (e.systemError() != 0)
        return QStringLiteral("device removed (%1)").arg(errorText(e.systemError())) + advice;
    return QStringLiteral("device removed") + advice;
}

// The system refused to send a command: nothing waited for an answer that
// could not come.
QString writeErrorReason(const Error &e)
{
    return QStringLiteral("write error: %1; the system refused to send the command, so the unit "
                          "did not get it: unplug it, plug it in again and run the command again")
        .arg(detailOf(e, QString(), true));
}

QString mismatchReason(const VerifyResult *v)
{
    // No comparison was told, so there is no offset or byte pair to name.
    if (v == nullptr)
        return QStringLiteral("the read-back differs; flash the unit again");
    // Works on a copy whose kind is set to Mismatch, which makes describe take its "first
    // difference" branch whatever kind v carried. The -1 passed as the file size is never shown,
    // because that branch does not read it.
    VerifyResult m = *v;
    m.kind = VerifyResult::Kind::Mismatch;
    return describe(m, -1)
           + QStringLiteral("; flash the unit again, and replace it if the difference stays");
}

// The failures that say where they happened by a prefix alone.
QString otherReason(const UnitRef &unit, const UnitResult &r)
{
    // The place is left out of these texts because failureReason puts it in front. A code without
    // a case here gets the general sentence of the default.
    switch (r.error.code()) {
    case Code::NoDevice:
        return QStringLiteral("device not found or not usable; see korvex-flash list");
    case Code::ReadBackStalled:
        return QStringLiteral("the read-back returned no data in a row of replies; check the "
                              "unit and run again");
    case Code::Interrupted:
        return QStringLiteral("stopped by a signal before anything was erased; run the "
                              "command again");
    case Code::ErasedNotWritten:
        return QStringLiteral("stopped by a signal after the erase");
    case Code::NoAnswer:
        return QStringLiteral("no answer within 1 s; check the unit and run again");
    case Code::FileError:
        return QStringLiteral("its file could not be read when the run began; check it and run "
                              "again");
    case Code::Unusable:
        return unusableReason(infoOf(unit));
    case Code::NoAccess:
        return noAccessReason(infoOf(unit));
    case Code::WrongProduct:
        // hex() does not pad, so the ID is filled to four digits: 0x5A is shown as "005A".
        return QStringLiteral("its product ID %1 is not one the release names; nothing was sent: "
                              "use the release made for this product")
            .arg(hex(unit.productId).rightJustified(4, QLatin1Char('0')));
    default:
        return QStringLiteral("the procedure did not complete; run it again");
    }
}

// Splits the codes in two groups. The five cases return directly, as their helpers add the place
// themselves where they show one; the rest fall through to otherReason and get whereOf's text as a
// prefix. A new case that uses detailOf must return from the switch too, or the place appears
// twice.
QString failureReason(const UnitRef &unit, const UnitResult &r, int timeoutS, const VerifyResult *v)
{
    const Error &e = r.error;
    switch (e.code()) {
    case Code::Removed:
        return removedReason(e);
    case Code::ReadError:
        return QStringLiteral("read error: %1; check the cable and run again")
            .arg(detailOf(e, QString(), true));
    case Code::WriteError:
        return writeErrorReason(e);
    case Code::Timeout:
        return timeoutReason(e, timeoutS);
    case Code::Mismatch:
        return mismatchReason(v);
    default:
        break;
    }
    const QString where = whereOf(e);
    const QString reason = otherReason(unit, r);
    return where.isEmpty() ? reason : where + QStringLiteral(": ") + reason;
}

} // namespace

QString resultName(const UnitResult &r)
{
    // Passed with an error set means the device did its part but the output file did not get
    // written; FlashSink::unitFinished builds that pair for read-flash.
    if (r.outcome == Outcome::Passed && !r.error.ok())
        return QStringLiteral("file");
    return station::resultName(r.outcome);
}

QString whereOf(const Error &e)
{
    // A context replaces the place entirely; the two are not merged.
    if (!e.context().isEmpty())
        return e.context().join(QStringLiteral(", "));
    // Fields that are set are joined in a fixed order: part "part2", chunk 3, chunks 9, no offset
    // and command 17 give "part2, chunk 3 of 9, command 0x11".
    const ErrorPlace &p = e.place;
    QStringList where;
    if (!p.part.isEmpty())
        where << p.part;
    // Chunks count from 1, so 0 means unset. A chunk whose total is unknown is still named,
    // without the "of".
    if (p.chunk > 0 && p.chunks > 0)
        where << QStringLiteral("chunk %1 of %2").arg(p.chunk).arg(p.chunks);
    else if (p.chunk > 0)
        where << QStringLiteral("chunk %1").arg(p.chunk);
    // Offset 0 is a real position, as is command 0 below, so negative values mean unset for both.
    if (p.offset >= 0)
        where << QStringLiteral("offset %1").arg(p.offset);
    if (p.command >= 0)
        where << QStringLiteral("command 0x%1").arg(hex(uint32_t(p.command)));
    return where.join(QStringLiteral(", "));
}

QString reasonOf(const UnitRef &unit, const UnitResult &r, int timeoutS, const VerifyResult *v)
{
    // An empty reason stands for success, so this test must come before any wording.
    if (r.error.ok())
        return QString();
    if (r.outcome == Outcome::Passed) // the unit's part went well; OUT did not
        return r.error.message();
    QString reason = failureReason(unit, r, timeoutS, v);
    // Added after the reason of any failure: a unit with an erased part needs a download whatever
    // stopped the run.
    if (!r.partsErased.empty()) {
        QStringList parts;
        for (Part p : r.partsErased)
            parts << partName(p);
        reason += QStringLiteral("; %1 is erased and not written: the unit needs a new "
                                 "download")
                      .arg(parts.join(QStringLiteral(", ")));
    }
    return reason;
}

QString describe(const VerifyResult &v, qint64 fileBytes)
{
    switch (v.kind) {
    case VerifyResult::Kind::Verified:
        return QStringLiteral("verified %1 bytes").arg(v.bytes);
    case VerifyResult::Kind::Mismatch:
        // Gives the offset in both bases: 18944 with expected 0xFF and actual 5 reads "first
        // difference at offset 18944 (0x4A00): file FF, device 05".
        return QStringLiteral("first difference at offset %1 (0x%2): file %3, device %4")
            .arg(v.offset)
            .arg(QString::number(v.offset, 16).toUpper(), hexByte(v.expected), hexByte(v.actual));
    case VerifyResult::Kind::Short:
        break;
    }
    // Reached for Short, the one kind that uses fileBytes.
    return QStringLiteral("read back only %1 of %2 bytes").arg(v.bytes).arg(fileBytes);
}

QString deviceKey(const HidDeviceInfo &info)
{
    return info.serialNumber.isEmpty() ? info.path : info.serialNumber;
}

HidDeviceInfo infoOf(const UnitRef &u)
{
    // Fields not set here, such as hasReadWriteAccess, keep their defaults. The result suits
    // naming and wording a unit, not judging whether it can be opened.
    HidDeviceInfo info;
    info.path = u.node;
    info.attributes.VendorID = kKorvexVendorId;
    info.attributes.ProductID = u.productId;
    info.caps.InputReportByteLength = u.inputReportBytes;
    info.productName = u.product;
    info.serialNumber = u.serial;
    info.usbPort = u.port;
    info.hidInstance = u.hidInstance;
    return info;
}

QString unusableReason(const HidDeviceInfo &info)
{
    // Does not test the length itself: the caller must already have judged the device unusable.
    return QStringLiteral(
               "its input report is %1 bytes, not %2: not a Korvex device this tool can flash "
               "(check the unit's firmware or model)")
        .arg(info.caps.InputReportByteLength)
        .arg(kKorvexInputReportBytes);
}

QString noAccessReason(const HidDeviceInfo &info)
{
    // "$USER" is printed literally, for the user's shell to expand when the command is pasted.
    return QStringLiteral(
               "no permission to open %1 for reading and writing; the udev rule "
               "70-korvex.rules gives Korvex devices to the user at the machine's seat "
               "and to the members of the plugdev group: join it (sudo adduser $USER plugdev) "
               "and log in again")
        .arg(info.path);
}

} // namespace korvex::flash
