/*
 * Bridges the command line and the file plan to the record keeper. keeperOptionsOf settles where
 * records go, recordImagesOf and recordSourceOf gather what a record says of the firmware and its
 * check, and recordLineText turns a finished record into a printable line.
 */
#include "flash/run_records.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include "station/records/record_setup.h"
#include "station/records/record_journal.h"

namespace korvex::flash {

using namespace korvex::station;

Result<KeeperOptions> keeperOptionsOf(const Options &options)
{
    RecordArguments given;
    given.settingsPath = options.settingsFile;
    given.lineStore = options.store;
    given.localStore = options.localStore;
    given.journal = options.recordFile;
    Result<RecordSetup> setup = recordSetupOf(given, QCoreApplication::applicationVersion());
    if (!setup.ok())
        return setup.error;
    return std::move(setup.value.keeper);
}

PinnedImages recordImagesOf(const PinnedImages &sent, const FilePlan &plan)
{
    // Starts from what was sent and overlays the release's identity, so fields not assigned below
    // keep their sent values.
    PinnedImages images = sent;
    images.releaseVersion = plan.release.version;
    images.releaseSha256 = plan.release.sha256;
    images.signingKeyId = plan.release.keyId;
    images.signingKeyFingerprint = plan.release.keyFingerprint;
    images.trustedComment = plan.release.trustedComment;
    // A release's parts are held in memory files: the record names them as
    // the output does ("board.korvex:fw.img").
    for (size_t i = 0; i < images.parts.size() && i < plan.files.size(); ++i) {
        // Parts and files are paired by index, so both lists must be in the same order. An empty
        // shown name leaves the part's path as it was.
        if (!plan.files[i].shown.isEmpty())
            images.parts[i].path = plan.files[i].shown;
    }
    return images;
}

RecordSource recordSourceOf(const Options &options, const FilePlan &plan,
                            const VerifyResult *verify)
{
    RecordSource source;
    // An empty version means no release was used; the release fields then stay at their defaults.
    if (!plan.release.version.isEmpty()) {
        source.releaseFile = plan.release.file;
        source.manifestSha256 = plan.release.manifestSha256;
    }
    // The verify command is itself a request to compare, with or without the option.
    source.verifyAsked = options.verify || options.command == Command::Verify;
    if (verify != nullptr)
        source.verify = *verify;
    return source;
}

QByteArray recordLineText(const LineRecord &record)
{
    // Decoded to UTF-16 before the scan: in UTF-8, bytes 0x80 to 0x9F also occur inside ordinary
    // characters.
    const QString json = QString::fromUtf8(
        QJsonDocument(journalLine(record)).toJson(QJsonDocument::Compact));
    QString out;
    out.reserve(json.size());
    for (const QChar c : json) {
        const char16_t u = c.unicode();
        if (u == 0x7F || (u >= 0x80 && u <= 0x9F) || u == 0x2028 || u == 0x2029)
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out.toUtf8();
}

} // namespace korvex::flash
