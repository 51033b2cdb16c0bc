/*
 * Turns the user's chosen files into images pinned in memory, or into an error that says what was
 * refused. loadRelease settles whether signed releases are required, then sends a single .korvex
 * file through trust, signature, policy and content checks, and loose files through partner search
 * and recognition by content. Both paths return a StationRelease only when every check has passed,
 * so a caller never gets half a selection. The rest words slot-name errors, sizes and hashes for
 * display.
 */
#include "stationui/station_release.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "service/core/release_words.h"
#include "release/release_file.h"
#include "station/image_files.h"
#include "station/release_images.h"
#include "stationui/station_words.h"
#include "upgrade/firmware_names.h"

namespace korvex::stationui {

using station::Part;
using station::PinnedPart;

namespace {

constexpr int kShortHashDigits = 12;
constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = kKiB * kKiB;

// Without a context the path itself goes in front. A caller that passes a context puts the path in
// it, so that the message still names the file; place.file carries it separately for code.
Error fileError(ErrorCode code, const QString &path, const QString &what,
                const QString &context = {})
{
    Error e(code, 0, what);
    e.prefix(context.isEmpty() ? path : context);
    e.place.file = path;
    return e;
}

Result<PinnedPart> readPart(const QString &path)
{
    QFile file(path);
    // Existence is asked only after the open has failed, to tell a missing file from one that is
    // there but cannot be opened.
    if (!file.open(QIODevice::ReadOnly))
        return fileError(QFileInfo::exists(path) ? ErrorCode::FileError : ErrorCode::FileMissing,
                         path, file.errorString(), QStringLiteral("failed to open %1").arg(path));
    // Checked before readAll so that a huge file is not pulled into memory; exactly 64 MiB still
    // passes.
    if (file.size() > kMaxPartBytes)
        return fileError(
            ErrorCode::FileTooLarge, path,
            QStringLiteral("larger than %1: not a Korvex image").arg(sizeText(kMaxPartBytes)));
    PinnedPart part;
    part.bytes = file.readAll();
    // readAll returns whatever it got before a failure, so only the file's error state shows that
    // the bytes are cut short.
    if (file.error() != QFileDevice::NoError)
        return fileError(ErrorCode::FileError, path, file.errorString(),
                         QStringLiteral("failed to read %1").arg(path));
    // The first bytes decide the part, not the extension: a bitstream named .img still becomes
    // Part2.
    if (isMainFirmwareImage(part.bytes)) {
        part.part = Part::Part1;
    } else if (isFpgaBitstream(part.bytes)) {
        part.part = Part::Part2;
    } else {
        return fileError(ErrorCode::FileUnrecognised, path,
                         QStringLiteral("neither a controller image (starting with \"CY\") nor "
                                        "an FPGA bitstream (starting with FF 00)"));
    }
    part.path = QFileInfo(path).absoluteFilePath();
    // Hashed from the bytes just pinned, not from a second read, so hash and contents belong
    // together.
    part.sha256 = QString::fromLatin1(
        QCryptographicHash::hash(part.bytes, QCryptographicHash::Sha256).toHex());
    return part;
}

// A part of a release must be of the kind its name says.
Error partKindError(const release::OpenedRelease &opened, const QString &path)
{
    for (const release::ReleasePart &p : opened.parts) {
        // Any part not named kPart1Name is held to be a bitstream; a further kind of part would
        // need its own test here.
        const bool main = p.part == release::kPart1Name;
        if (main ? !isMainFirmwareImage(p.bytes) : !isFpgaBitstream(p.bytes))
            return fileError(ErrorCode::FileUnrecognised, path,
                             QStringLiteral("\"%1\" is not %2")
                                 .arg(p.file, main ? QStringLiteral("main firmware (\"CY\")")
                                                   : QStringLiteral("an FPGA bitstream (FF 00)")));
    }
    return {};
}

// The release library's refusal, with its code, worded as korvex-flash words it.
Error releaseError(const Error &e, const QString &path)
{
    return fileError(e.code(), path, describeReleaseError(e));
}

// One .korvex release: opened in memory, its signature checked against the
// trusted keys, accepted for the run, and its parts pinned; or the refusal,
// with nothing pinned.
Result<StationRelease> loadReleaseFile(const QString &path, const TrustPaths &trust,
                                       bool requireSigned)
{
    const QString absolute = QFileInfo(path).absoluteFilePath();
    // Keys and policy come first: if they cannot be loaded, the release is not even opened.
    const Result<release::SiteTrust> site = release::loadSiteTrust(
        {trust.keysDir, trust.policyFile, trust.extraKeys, trust.owner});
    if (!site.ok())
        return releaseError(site.error, absolute);
    const Result<release::OpenedRelease> opened = release::openReleaseFile(absolute);
    if (!opened.ok())
        return releaseError(opened.error, absolute);
    // The check alone refuses nothing; acceptRelease weighs it against the policy and
    // requireSigned.
    const release::SignatureCheck check = release::checkSignature(opened.value, site.value.keys);
    if (const Error e = release::acceptRelease(opened.value, check, site.value.policy,
                                               requireSigned);
        !e.ok())
        return releaseError(e, absolute);
    // Runs after acceptance, so a release that fails both tests is reported for its signature or
    // policy, not for its contents.
    if (Error kind = partKindError(opened.value, absolute); !kind.ok())
        return kind;
    StationRelease out;
    out.images = station::pinnedImagesOf(opened.value, check, absolute);
    out.releaseFile = absolute;
    out.manifestSha256 = QString::fromLatin1(
        QCryptographicHash::hash(opened.value.manifestBytes, QCryptographicHash::Sha256).toHex());
    return out;
}

} // namespace

SitePolicy readSitePolicy(const TrustPaths &trust)
{
    // loadRelease uses only requireSigned from this result. With an unreadable policy, loose files
    // are thus refused as ReleaseRequired, and the cause is found in error.
    const Result<release::Policy> policy = release::loadPolicy(trust.policyFile, trust.owner);
    if (!policy.ok())
        return {true, releaseError(policy.error, trust.policyFile)};
    return {policy.value.requireSigned, {}};
}

bool isReleaseFileName(const QString &path)
{
    return path.endsWith(QLatin1String(".korvex"), Qt::CaseInsensitive);
}

namespace {

// One or two loose .img / .bit files.
Result<StationRelease> loadLooseFiles(const QStringList &chosen)
{
    if (chosen.isEmpty() || chosen.size() > 2)
        return Error(ErrorCode::Usage, 0, QStringLiteral("choose the .img, the .bit, or both"));
    StationRelease release;
    QStringList paths = chosen;
    if (paths.size() == 1) {
        // The partner's extension depends on what the file holds, so it is read here to learn its
        // kind. The bytes that get pinned come from the loop below, which reads every path.
        const Result<PinnedPart> first = readPart(paths.first());
        if (!first.ok())
            return first.error;
        const station::Partner partner = station::findPartner(
            paths.first(),
            first.value.part == Part::Part1 ? QStringLiteral("bit") : QStringLiteral("img"));
        // Several candidates are refused instead of picking one, since the wrong choice would send
        // mismatched parts.
        if (partner.state == station::Partner::State::Ambiguous)
            return fileError(ErrorCode::PartnerAmbiguous, paths.first(),
                             QStringLiteral("more than one partner (%1): choose both files")
                                 .arg(partner.candidates.join(QStringLiteral(", "))));
        // A missing partner is no error: the run goes on with one part and the note tells the
        // user.
        if (partner.state == station::Partner::State::Found)
            paths << partner.path;
        else
            release.note = QStringLiteral("%1 is not there: only %2 is sent")
                               .arg(partner.path, partName(first.value.part));
    }
    std::vector<PinnedPart> parts;
    for (const QString &path : paths) {
        Result<PinnedPart> r = readPart(path);
        if (!r.ok())
            return r.error;
        // Catches two files of the same kind, including a partner found by name whose contents
        // turn out to be the same part as the chosen file.
        for (const PinnedPart &p : parts) {
            if (p.part == r.value.part)
                return Error(ErrorCode::Usage, 0,
                             QStringLiteral("%1 and %2 are both %3: choose one of each")
                                 .arg(p.path, r.value.path, partName(p.part)));
        }
        parts.push_back(std::move(r.value));
    }
    // Makes the result independent of the order of choice: picking the .bit first gives the same
    // list as picking the .img first.
    std::sort(parts.begin(), parts.end(),
              [](const PinnedPart &a, const PinnedPart &b) { return a.part < b.part; });
    release.images.parts = std::move(parts);
    return release;
}

} // namespace

Result<StationRelease> loadRelease(const QStringList &chosen, const TrustPaths &trust,
                                   bool signedOnly)
{
    // Either side can demand signatures and neither can lift the other's demand. With signedOnly
    // set, the policy is not read here; loadReleaseFile still loads it.
    const bool requireSigned = signedOnly || readSitePolicy(trust).requireSigned;
    if (chosen.size() == 1 && isReleaseFileName(chosen.first()))
        return loadReleaseFile(chosen.first(), trust, requireSigned);
    // Must stay below the .korvex branch, or signed releases would be refused too, and above the
    // loose files, which carry no signature.
    if (requireSigned)
        return Error(ErrorCode::ReleaseRequired, 0,
                     QStringLiteral("signed releases only: open a signed .korvex release"));
    // Reached with a .korvex name only when several files were chosen. An empty choice passes
    // through and is refused by loadLooseFiles.
    if (std::any_of(chosen.begin(), chosen.end(), isReleaseFileName))
        return Error(ErrorCode::Usage, 0,
                     QStringLiteral("a .korvex release holds both parts: open it alone"));
    return loadLooseFiles(chosen);
}

namespace {

// What is wrong with the line a slot-names parse stopped at: SlotNames, or
// no error.
Error slotNamesError(const station::SlotNamesParse &parsed)
{
    using Problem = station::SlotNamesParse::Problem;
    const auto wrong = [&parsed](const QString &what) {
        return Error(ErrorCode::SlotNames, 0, what)
            .prefix(QStringLiteral("line %1").arg(parsed.line));
    };
    switch (parsed.problem) {
    case Problem::None:
        break;
    case Problem::NotAPort:
        return wrong(QStringLiteral("\"%1\" is not a USB port such as 1-2.3").arg(parsed.word));
    case Problem::NoName:
        return wrong(QStringLiteral("port %1 has no name").arg(parsed.word));
    case Problem::PortTwice:
        return wrong(QStringLiteral("port %1 is named twice").arg(parsed.word));
    case Problem::NameTwice:
        return wrong(QStringLiteral("the name %1 is given to two ports").arg(parsed.word));
    }
    return {};
}

} // namespace

Result<station::SlotNames> parseSlotNames(const QByteArray &text)
{
    station::SlotNamesParse parsed = station::parseSlotNames(text);
    // The names are handed over only if the whole text parsed; one wrong line rejects them all.
    if (Error e = slotNamesError(parsed); !e.ok())
        return e;
    return std::move(parsed.names);
}

QString sizeText(qint64 bytes)
{
    // One decimal is always shown from 1 KiB up: 900 gives "900 B", 1536 gives "1.5 KiB" and
    // 67108864 gives "64.0 MiB". The unit is chosen before rounding, so 1048575 reads "1024.0
    // KiB".
    if (bytes >= kMiB)
        return QStringLiteral("%1 MiB").arg(double(bytes) / double(kMiB), 0, 'f', 1);
    if (bytes >= kKiB)
        return QStringLiteral("%1 KiB").arg(double(bytes) / double(kKiB), 0, 'f', 1);
    return QStringLiteral("%1 B").arg(bytes);
}

// A shorter or empty string comes back whole, so no length check is needed.
QString shortHash(const QString &sha256) { return sha256.left(kShortHashDigits); }

} // namespace korvex::stationui
