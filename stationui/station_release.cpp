#include "stationui/station_release.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <set>

#include "service/core/release_words.h"
#include "release/release_file.h"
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

struct ReadPart {
    bool ok = false;
    PinnedPart part;
    QString error;
};

ReadPart readPart(const QString &path)
{
    ReadPart r;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        r.error = QStringLiteral("failed to open %1: %2").arg(path, file.errorString());
        return r;
    }
    if (file.size() > kMaxPartBytes) {
        r.error = QStringLiteral("%1 is larger than %2: not a Korvex image")
                      .arg(path, sizeText(kMaxPartBytes));
        return r;
    }
    r.part.bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        r.error = QStringLiteral("failed to read %1: %2").arg(path, file.errorString());
        return r;
    }
    if (isMainFirmwareImage(r.part.bytes)) {
        r.part.part = Part::Part1;
    } else if (isFpgaBitstream(r.part.bytes)) {
        r.part.part = Part::Part2;
    } else {
        r.error = QStringLiteral("%1 is neither a controller image (starting with \"CY\") nor "
                                 "an FPGA bitstream (starting with FF 00)")
                      .arg(path);
        return r;
    }
    r.part.path = QFileInfo(path).absoluteFilePath();
    r.part.sha256 = QString::fromLatin1(
        QCryptographicHash::hash(r.part.bytes, QCryptographicHash::Sha256).toHex());
    r.ok = true;
    return r;
}

// A part of a release must be of the kind its name says.
QString partKindProblem(const release::OpenedRelease &opened, const QString &path)
{
    for (const release::ReleasePart &p : opened.parts) {
        const bool main = p.part == release::kPart1Name;
        if (main ? !isMainFirmwareImage(p.bytes) : !isFpgaBitstream(p.bytes))
            return QStringLiteral("%1: \"%2\" is not %3")
                .arg(path, p.file,
                     main ? QStringLiteral("main firmware (\"CY\")")
                          : QStringLiteral("an FPGA bitstream (FF 00)"));
    }
    return {};
}

// One .korvex release: opened in memory, its signature checked against the
// trusted keys, accepted for the run, and its parts pinned; or the refusal,
// worded as korvex-flash words it, with nothing pinned.
StationRelease loadReleaseFile(const QString &path, const TrustPaths &trust, bool requireSigned)
{
    StationRelease out;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const release::Result<release::KeyRing> keys = release::loadKeyRing(trust.keysDir,
                                                                        trust.extraKeys);
    if (!keys.ok()) {
        out.error = releaseErrorText(keys.error, absolute);
        return out;
    }
    const release::Result<release::OpenedRelease> opened = release::openReleaseFile(absolute);
    if (!opened.ok()) {
        out.error = releaseErrorText(opened.error, absolute);
        return out;
    }
    const release::SignatureCheck check = release::checkSignature(opened.value, keys.value);
    if (const release::Error e = release::acceptForRun(check, requireSigned); !e.ok()) {
        out.error = releaseErrorText(e, absolute);
        return out;
    }
    if (const QString kind = partKindProblem(opened.value, absolute); !kind.isEmpty()) {
        out.error = kind;
        return out;
    }
    out.images = station::pinnedImagesOf(opened.value, check, absolute);
    return out;
}

} // namespace

SitePolicy readSitePolicy(const QString &path)
{
    const release::Result<release::Policy> policy = release::loadPolicy(path);
    if (!policy.ok())
        return {true, releaseErrorText(policy.error, path)};
    return {policy.value.requireSigned, {}};
}

bool isReleaseFileName(const QString &path)
{
    return path.endsWith(QLatin1String(".korvex"), Qt::CaseInsensitive);
}

QString partnerPath(const QString &path, const QString &extension)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? name.left(dot) : name;
    const QString folder = path.left(path.size() - name.size());
    return folder + base + QLatin1Char('.') + extension;
}

namespace {

// One or two loose .img / .bit files.
StationRelease loadLooseFiles(const QStringList &chosen)
{
    StationRelease release;
    if (chosen.isEmpty() || chosen.size() > 2) {
        release.error = QStringLiteral("choose the .img, the .bit, or both");
        return release;
    }
    QStringList paths = chosen;
    if (paths.size() == 1) {
        const ReadPart first = readPart(paths.first());
        if (!first.ok) {
            release.error = first.error;
            return release;
        }
        const QString partner = partnerPath(paths.first(), first.part.part == Part::Part1
                                                               ? QStringLiteral("bit")
                                                               : QStringLiteral("img"));
        if (QFileInfo::exists(partner))
            paths << partner;
        else
            release.note = QStringLiteral("%1 is not there: only %2 is sent")
                               .arg(partner, partName(first.part.part));
    }
    std::vector<PinnedPart> parts;
    for (const QString &path : paths) {
        ReadPart r = readPart(path);
        if (!r.ok) {
            release.error = r.error;
            return release;
        }
        for (const PinnedPart &p : parts) {
            if (p.part == r.part.part) {
                release.error = QStringLiteral("%1 and %2 are both %3: choose one of each")
                                    .arg(p.path, r.part.path, partName(p.part));
                return release;
            }
        }
        parts.push_back(std::move(r.part));
    }
    std::sort(parts.begin(), parts.end(),
              [](const PinnedPart &a, const PinnedPart &b) { return a.part < b.part; });
    release.images.parts = std::move(parts);
    return release;
}

} // namespace

StationRelease loadRelease(const QStringList &chosen, const TrustPaths &trust, bool signedOnly)
{
    const bool requireSigned = signedOnly || readSitePolicy(trust.policyFile).requireSigned;
    if (chosen.size() == 1 && isReleaseFileName(chosen.first()))
        return loadReleaseFile(chosen.first(), trust, requireSigned);
    StationRelease release;
    if (requireSigned) {
        release.error = QStringLiteral("signed releases only: open a signed .korvex release");
        return release;
    }
    if (std::any_of(chosen.begin(), chosen.end(), isReleaseFileName)) {
        release.error = QStringLiteral("a .korvex release holds both parts: open it alone");
        return release;
    }
    return loadLooseFiles(chosen);
}

bool parseSlotNames(const QByteArray &text, station::SlotNames &names, QString &error)
{
    static const QRegularExpression portPattern(QStringLiteral("^[0-9]+-[0-9]+(\\.[0-9]+)*$"));
    names.clear();
    std::set<QString> taken;
    const QList<QByteArray> lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = QString::fromUtf8(lines[i]).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const qsizetype space = line.indexOf(QRegularExpression(QStringLiteral("\\s")));
        const QString port = space < 0 ? line : line.left(space);
        const QString name = space < 0 ? QString() : line.mid(space).trimmed();
        QString problem;
        if (!portPattern.match(port).hasMatch())
            problem = QStringLiteral("\"%1\" is not a USB port such as 1-2.3").arg(port);
        else if (name.isEmpty())
            problem = QStringLiteral("port %1 has no name").arg(port);
        else if (names.count(port) != 0)
            problem = QStringLiteral("port %1 is named twice").arg(port);
        else if (taken.count(name) != 0)
            problem = QStringLiteral("the name %1 is given to two ports").arg(name);
        if (!problem.isEmpty()) {
            error = QStringLiteral("line %1: %2").arg(i + 1).arg(problem);
            names.clear();
            return false;
        }
        names[port] = name;
        taken.insert(name);
    }
    return true;
}

QString sizeText(qint64 bytes)
{
    if (bytes >= kMiB)
        return QStringLiteral("%1 MiB").arg(double(bytes) / double(kMiB), 0, 'f', 1);
    if (bytes >= kKiB)
        return QStringLiteral("%1 KiB").arg(double(bytes) / double(kKiB), 0, 'f', 1);
    return QStringLiteral("%1 B").arg(bytes);
}

QString shortHash(const QString &sha256) { return sha256.left(kShortHashDigits); }

} // namespace korvex::stationui
