/*
 * Reads the files a command needs into memory, settles which part each one is, and returns them
 * with size and hash, or an error that names the file. checkFiles is the way in: planFiles hands a
 * release to its own planner, and takes loose files through the release gate to planLoose, which
 * picks the rule for the command. The rules for input files share readFile and tell a file's kind
 * by its first bytes. The plan is filled through a reference and handed on only when each step
 * succeeded; --both is checked last, on the finished plan.
 */
#include "flash/file_plan.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include "flash/output_file.h"
#include "flash/release_cli.h"
#include "flash/signal_watch.h"
#include "station/image_files.h"
#include "upgrade/firmware_names.h"
#include "upgrade/procedure_steps.h"

namespace korvex::flash {

namespace {

// The kind tests are given no more than these leading bytes, so a signature longer than this would
// need a larger value here.
constexpr qint64 kKindBytes = 2; // the bytes that tell a file's kind
// Also bounds how far a growing file can overrun the size limit before readFile stops: by one
// block at most.
constexpr qint64 kHashBlockBytes = qint64(256) * 1024;

using station::Part;

// Unknown has two uses: kindOf returns it when neither signature matches, and planOne takes it to
// mean that no kind is required.
enum class Kind { Unknown, Main, Bitstream };

// A file refused: the code, and the sentence naming the file and what to do.
Error problem(ErrorCode code, const QString &path, const QString &text)
{
    Error e(code, 0, text);
    e.place.file = path;
    return e;
}

Kind kindOf(const QByteArray &head)
{
    if (isMainFirmwareImage(head))
        return Kind::Main;
    if (isFpgaBitstream(head))
        return Kind::Bitstream;
    return Kind::Unknown;
}

// Any kind but Main is worded as a bitstream, so callers must not pass Unknown; planOne,
// planPartner and planDownload each rule it out first.
QString kindText(Kind k)
{
    return k == Kind::Main ? QStringLiteral("main firmware (it must start with \"CY\")")
                           : QStringLiteral("an FPGA bitstream (it must start with FF 00)");
}

// Opens, measures and hashes one file; fills f and head (its first two bytes).
Error readFile(const QString &path, PlannedFile &f, QByteArray &head)
{
    // Tested before the open, since opening a named pipe for reading can block until a writer
    // comes.
    if (!isRegularFile(path))
        return problem(
            ErrorCode::FileMissing, path,
            QStringLiteral("%1: no such file (or not a regular file); check the name").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return problem(
            ErrorCode::FileError, path,
            QStringLiteral("%1: %2; check the file's permissions").arg(path, file.errorString()));
    // An early refusal that spares the reading. It does not replace the check after the loop,
    // because the file can grow after this and some special files report a size of 0.
    if (file.size() > kMaxImageBytes)
        return problem(
            ErrorCode::FileTooLarge, path,
            QStringLiteral("%1: %2 bytes is too large (at most %3); is it the right file?")
                .arg(path)
                .arg(file.size())
                .arg(kMaxImageBytes));
    // Read once: these bytes are hashed, sent to every unit and compared by
    // verify, whatever happens to the file afterwards.
    QByteArray bytes;
    // The size test comes before the next block is added, so at most 67108864 + 262144 = 67371008
    // bytes are held, even if the file never ends.
    for (QByteArray block = file.read(kHashBlockBytes);
         !block.isEmpty() && bytes.size() <= kMaxImageBytes; block = file.read(kHashBlockBytes))
        bytes += block;
    // An empty block means the end of the file or a read error. Without this test a file cut short
    // by a disk error would be hashed and planned as if it were whole.
    if (file.error() != QFileDevice::NoError)
        return problem(
            ErrorCode::FileError, path,
            QStringLiteral("%1: %2; check the file and its disk").arg(path, file.errorString()));
    // A file of exactly kMaxImageBytes passes; one byte more is refused.
    if (bytes.size() > kMaxImageBytes)
        return problem(ErrorCode::FileTooLarge, path,
                       QStringLiteral("%1: more than %2 bytes is too large; is it the right file?")
                           .arg(path)
                           .arg(kMaxImageBytes));
    // An empty or one-byte file gives a head just as short and no error here; refusing it is left
    // to the caller's kind test.
    head = bytes.left(kKindBytes);
    f.path = path;
    f.size = bytes.size();
    f.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
    // QByteArray shares its data until one side changes it, so this and the later copies of a
    // PlannedFile do not duplicate the content.
    f.bytes = bytes;
    return {};
}

// One file that must be of a given kind.
Error planOne(const QString &path, Kind required, Part part, FilePlan &plan)
{
    PlannedFile f;
    QByteArray head;
    if (Error p = readFile(path, f, head); !p.ok())
        return p;
    if (required != Kind::Unknown && kindOf(head) != required)
        return problem(ErrorCode::FileUnrecognised, path,
                       QStringLiteral("%1: not recognised as %2; check that it is the right file")
                           .arg(path, kindText(required)));
    f.part = part;
    plan.files.push_back(f);
    // Verify stays out of parts, which lists what will be sent: its file is only compared with.
    if (part == Part::Part1 || part == Part::Part2)
        plan.parts.insert(part);
    return {};
}

// One file: its partner by name (the extension in any case), when there is
// one and exactly one; found[missing] filled, or the note says what is sent.
Error planPartner(const QString &file, int missing, PlannedFile (&found)[2], bool (&have)[2],
                  FilePlan &plan)
{
    // missing is the index of the empty slot. For a given fw-1.4.2.img it is 1, so a bitstream
    // with the extension bit is looked for; for a given .bit it is 0 and the search is for an img.
    const Kind wanted = missing == 1 ? Kind::Bitstream : Kind::Main;
    const station::Partner partner = station::findPartner(
        file, missing == 1 ? QStringLiteral("bit") : QStringLiteral("img"));
    if (partner.state == station::Partner::State::Ambiguous)
        return problem(ErrorCode::PartnerAmbiguous, file,
                       QStringLiteral("%1 has more than one partner (%2); name both files")
                           .arg(file, partner.candidates.join(QStringLiteral(", "))));
    // Not an error: have[missing] stays false and the plan goes on with one part. With --both,
    // checkFiles turns that into a refusal.
    if (partner.state == station::Partner::State::Missing) {
        plan.note = QStringLiteral("%1 does not exist: only %2 is sent")
                        .arg(partner.path, partName(missing == 1 ? Part::Part1 : Part::Part2));
        return {};
    }
    PlannedFile f;
    QByteArray head;
    if (Error p = readFile(partner.path, f, head); !p.ok())
        return p;
    // The name only proposes the partner and its first bytes must confirm it. A partner of Unknown
    // kind is refused too, not silently left out.
    if (kindOf(head) != wanted)
        return problem(
            ErrorCode::FileUnrecognised, partner.path,
            QStringLiteral("%1: not recognised as %2; remove or rename it, or name both files")
                .arg(partner.path, kindText(wanted)));
    f.part = missing == 1 ? Part::Part2 : Part::Part1;
    found[missing] = f;
    have[missing] = true;
    return {};
}

// download FILE [FILE]: each file by its first bytes, part1 first.
Error planDownload(const Options &o, FilePlan &plan)
{
    QStringList names{o.file};
    if (!o.secondFile.isEmpty())
        names << o.secondFile;
    // The slot follows from the content, so the order on the command line does not matter: a .bit
    // named first still lands in [1].
    PlannedFile found[2]; // [0]: part1, [1]: part2
    bool have[2] = {false, false};
    for (const QString &name : names) {
        PlannedFile f;
        QByteArray head;
        if (Error p = readFile(name, f, head); !p.ok())
            return p;
        const Kind k = kindOf(head);
        if (k == Kind::Unknown)
            return problem(ErrorCode::FileUnrecognised, name,
                           QStringLiteral("%1: neither main firmware (\"CY\") nor an FPGA "
                                          "bitstream (FF 00); check that it is the right file")
                               .arg(name));
        // Unknown has returned above, so whatever is not Main is a bitstream.
        const int slot = k == Kind::Main ? 0 : 1;
        // A second file of the same kind would otherwise replace the first unnoticed. found[slot]
        // still holds the first one's path for the message.
        if (have[slot])
            return problem(ErrorCode::FileUnrecognised, name,
                           QStringLiteral("%1 and %2 are both %3; give one .img and one .bit")
                               .arg(found[slot].path, name, kindText(k)));
        f.part = slot == 0 ? Part::Part1 : Part::Part2;
        found[slot] = f;
        have[slot] = true;
    }
    // One name has filled exactly one slot, so the other is the missing one. Two names that got
    // this far have filled both, and no partner is looked for.
    if (names.size() == 1) {
        if (Error p = planPartner(o.file, have[0] ? 1 : 0, found, have, plan); !p.ok())
            return p;
    }
    // Going by slot and not by name puts part1 first in plan.files, which is the sending order.
    for (int slot = 0; slot < 2; ++slot) {
        if (have[slot]) {
            plan.files.push_back(found[slot]);
            plan.parts.insert(found[slot].part);
        }
    }
    return {};
}

Error planFpga(const Options &o, FilePlan &plan)
{
    PlannedFile f;
    QByteArray head;
    if (Error p = readFile(o.file, f, head); !p.ok())
        return p;
    // Kept apart from the signature test below because --force waives that one, and an empty file
    // would then get through.
    if (f.size == 0)
        return problem(ErrorCode::FileUnrecognised, o.file,
                       QStringLiteral("%1: is empty; nothing to configure").arg(o.file));
    if (!isFpgaBitstream(head) && !o.force)
        return problem(
            ErrorCode::FileUnrecognised, o.file,
            QStringLiteral(
                "%1: does not start with a bitstream's FF 00; add --force if it is meant "
                "for the direct configuration all the same")
                .arg(o.file));
    // plan.parts stays empty, since the direct configuration sends no image part.
    f.part = Part::Fpga;
    plan.files.push_back(f);
    return {};
}

} // namespace

namespace {

Error planLoose(const Options &o, FilePlan &plan)
{
    switch (o.command) {
    case Command::Download:
        return planDownload(o, plan);
    case Command::WriteMain:
        return planOne(o.file, Kind::Main, Part::Part1, plan);
    case Command::WriteFlash:
        return planOne(o.file, Kind::Bitstream, Part::Part2, plan);
    case Command::Verify:
        return planOne(o.file, Kind::Bitstream, Part::Verify, plan);
    case Command::WriteFpga:
        return planFpga(o, plan);
    // The file is an output here: it is checked before any device is touched, and the plan lists
    // no file for it.
    case Command::ReadFlash:
        return OutputFile::check(o.file, o.force);
    default:
        return {};
    }
}

Result<FilePlan> planFiles(const Options &o)
{
    // Verify writes nothing, but the file it compares with falls under the same release rules as
    // one that is sent.
    if (commandWritesDevice(o.command) || o.command == Command::Verify) {
        // A release is planned on its own; loose files only where the site allows them.
        if (isReleaseFile(o.file))
            return planRelease(o);
        // Only a refusal of the gate is used; when it agrees, its value is dropped and the plan is
        // built below.
        if (Result<FilePlan> gate = releaseGate(o); !gate.ok())
            return gate;
    }
    FilePlan plan;
    if (Error e = planLoose(o, plan); !e.ok())
        return e;
    return plan;
}

} // namespace

Result<FilePlan> checkFiles(const Options &o)
{
    // Nothing has been sent yet: a stop signal while the files, keys and
    // policy are read ends the run at once instead of after the reading.
    const StopSignalsEndAtOnce stopAtOnce;
    Result<FilePlan> plan = planFiles(o);
    // --both: a download sends both parts or nothing.
    if (plan.ok() && o.both && o.command == Command::Download && plan.value.parts.size() < 2) {
        // A lone .img without a partner leaves one entry in plan.parts, and 1 < 2 brings it here.
        QStringList parts;
        for (const Part p : plan.value.parts)
            parts << partName(p);
        // A version marks a release. It gets its own wording, because naming a second file would
        // not help there.
        if (!plan.value.release.version.isEmpty())
            return problem(ErrorCode::PartMissing, o.file,
                           QStringLiteral("%1: the release holds only %2; --both sends both "
                                          "parts or nothing; nothing was sent")
                               .arg(o.file, parts.join(QStringLiteral(", "))));
        return problem(ErrorCode::PartMissing, o.file,
                       QStringLiteral("%1: only %2 would be sent; --both sends both parts or "
                                      "nothing: give the .img and the .bit")
                           .arg(o.file, parts.join(QStringLiteral(", "))));
    }
    return plan;
}

} // namespace korvex::flash
