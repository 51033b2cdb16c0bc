/*
 * Maps the outcome of a unit's run to an exit code and a name, and words a device's name and the
 * reasons it cannot be used. The functions are independent and keep no state; the two problem
 * functions return an empty string when nothing is wrong, so callers can test the text itself.
 */
#include "flash/run_result.h"

#include "flash/cli_options.h"

namespace korvex::flash {

namespace {

QString hex(uint32_t v) { return QString::number(v, 16).toUpper(); }

} // namespace

int exitCodeOf(Outcome o)
{
    // Several outcomes share a code: a removal or a differing read-back counts as a device
    // failure, and a stop after the erase counts as an interruption.
    switch (o) {
    case Outcome::Ok:
        return kExitOk;
    case Outcome::Failed:
    case Outcome::Removed:
    case Outcome::Mismatch:
        return kExitDeviceFailed;
    case Outcome::Interrupted:
    case Outcome::Erased:
        return kExitInterrupted;
    case Outcome::FileProblem:
        return kExitFile;
    case Outcome::Unusable:
        return kExitNoDevice;
    }
    // Reached just for a value outside the enumerators; it counts as a failure, as in outcomeName.
    return kExitDeviceFailed;
}

QString outcomeName(Outcome o)
{
    switch (o) {
    case Outcome::Ok:
        return QStringLiteral("ok");
    case Outcome::Failed:
        return QStringLiteral("failed");
    case Outcome::Removed:
        return QStringLiteral("removed");
    case Outcome::Interrupted:
        return QStringLiteral("interrupted");
    case Outcome::FileProblem:
        return QStringLiteral("file");
    case Outcome::Unusable:
        return QStringLiteral("unusable");
    case Outcome::Mismatch:
        return QStringLiteral("mismatch");
    case Outcome::Erased:
        return QStringLiteral("erased");
    }
    return QStringLiteral("failed");
}

QString deviceName(const HidDeviceInfo &info)
{
    QString name = info.productName;
    if (name.isEmpty()) {
        // The IDs are zero-filled to four digits, so a product ID of 0x5A shows as "PID=005A".
        name = QStringLiteral("Device VID=%1 PID=%2")
                   .arg(hex(info.attributes.VendorID), 4, QLatin1Char('0'))
                   .arg(hex(info.attributes.ProductID), 4, QLatin1Char('0'));
    }
    // Appended to either form of the name, so that two units of one product can be told apart.
    if (!info.serialNumber.isEmpty())
        name += QStringLiteral(" (Serial=%1)").arg(info.serialNumber);
    return name;
}

QString deviceKey(const HidDeviceInfo &info)
{
    return info.serialNumber.isEmpty() ? info.path : info.serialNumber;
}

QString usabilityProblem(const HidDeviceInfo &info)
{
    // Decides and words in one step, unlike unusableReason, which expects the judgement to be made
    // already.
    if (isUsableKorvexDevice(info))
        return QString();
    return QStringLiteral(
               "its input report is %1 bytes, not %2: not a Korvex device this tool can flash "
               "(check the unit's firmware or model)")
        .arg(info.caps.InputReportByteLength)
        .arg(kKorvexInputReportBytes);
}

QString accessProblem(const HidDeviceInfo &info)
{
    // Rests on the access flag in info, so the caller must pass a description in which it was
    // filled in.
    if (info.hasReadWriteAccess)
        return QString();
    return QStringLiteral(
               "no permission to open %1 for reading and writing; the udev rule "
               "70-korvex.rules gives Korvex devices to the user at the machine's seat "
               "and to the members of the plugdev group: join it (sudo adduser $USER plugdev) "
               "and log in again")
        .arg(info.path);
}

} // namespace korvex::flash
