/*
 * Turns a release file into a plan of bytes to send, decides whether loose files may be sent at
 * all, and carries out the commands that write or display a release. planRelease runs trust,
 * reading, signature, site rule and part kinds in turn, then pinParts copies the checked bytes
 * into sealed memory files, so a later change to the file on disk does not reach the plan.
 * Creating a release collects everything first and touches the output names last; showing one
 * reports the verdict instead of stopping at it. Refusals travel as Error values with a code, a
 * file and a worded message, and only the two release commands print them.
 */
#include "flash/release_cli.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <QCryptographicHash>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "release/release_file.h"
#include "flash/output_file.h"
#include "flash/reporter.h"
#include "service/core/exit_status.h"
#include "service/core/release_words.h"
#include "upgrade/firmware_names.h"
#include "upgrade/log_text.h"

namespace korvex::flash {

using namespace korvex::release;

namespace {

// Ends the refusals of the sending commands, so that the operator knows the unit was not touched.
// The release commands send nothing and word their failures without it.
const QString kNothingSent = QStringLiteral("; nothing was sent");
// 8192 bytes; caps what readSignature reads for --signature.
constexpr qint64 kMaxSignatureFileBytes = qint64(8) * 1024;

// A part's bytes in a sealed memory file, and the path that opens it like any file.
struct PinnedBytes {
    // Shared ownership: the descriptor closes when the last copy goes. path names the descriptor
    // by number, so it opens these bytes only while a copy of fd lives, and only within this
    // process.
    std::shared_ptr<const int> fd;
    QString path;
};

// Copies bytes into an anonymous memory file, then seals it, so that whoever opens the path reads
// exactly these bytes. The order is fixed: sealing before the last write would make that write
// fail. On failure the error carries the errno, which pinParts words for the user.
Result<PinnedBytes> pinBytes(const QByteArray &bytes, const QString &name)
{
    const auto failed = [](int code) {
        return Result<PinnedBytes>(Error(ErrorCode::FileError, code));
    };
    // MFD_ALLOW_SEALING is needed for the F_ADD_SEALS below, which is otherwise refused.
    // MFD_CLOEXEC keeps the descriptor out of programs this process starts.
    const int fd = memfd_create(name.toUtf8().constData(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return failed(errno);
    // Owned from here on, so each early return below closes the descriptor.
    std::shared_ptr<const int> pin(new int(fd), [](const int *p) {
        ::close(*p);
        delete p;
    });
    // write may take less than it was offered: of 10 bytes it may take 4, then done is 4 and the
    // next call offers the remaining 6. Empty bytes skip the loop and give an empty sealed file.
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 sets no errno, so it is reported as EIO; going round again could loop
        // forever.
        if (n <= 0)
            return failed(n < 0 ? errno : EIO);
        done += n;
    }
    // The first three seals fix the size and the content; F_SEAL_SEAL fixes the set of seals
    // itself.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return failed(errno);
    return PinnedBytes{std::move(pin), QStringLiteral("/proc/self/fd/%1").arg(fd)};
}

// The 0 stands where pinBytes puts an errno: these errors are told by their text alone. The file
// goes into place.file as well, apart from the wording.
Error failure(ErrorCode code, const QString &file, const QString &text)
{
    Error e(code, 0, text);
    e.place.file = file;
    return e;
}

// A refusal of the release library's: its code, worded for file.
Error refused(const Error &e, const QString &file)
{
    return failure(e.code(), file, releaseErrorText(e, file) + kNothingSent);
}

// Filled by position, so the order must match the fields of TrustSources. Sending and showing both
// take their sources from here, so they judge by the same keys and policy.
TrustSources trustSourcesOf(const Options &o)
{
    return TrustSources{o.trustedKeysDir, o.policyFile, o.trust, o.trustOwner};
}

// The site's policy and the keys: ok, or the refusal.
Result<FilePlan> loadTrust(const Options &o, SiteTrust &trust)
{
    // trust is written only on success. The empty FilePlan returned then means no more than "ok";
    // it lets planRelease hand a refusal straight back as its own result.
    Result<SiteTrust> site = loadSiteTrust(trustSourcesOf(o));
    if (!site.ok())
        return refused(site.error, o.file);
    trust = std::move(site.value);
    return FilePlan{};
}

// Each part of the kind its name says: ok, or FileUnrecognised.
Error kindProblem(const OpenedRelease &r, const Options &o)
{
    // Looks at every part, also those the command will not send: write-main is refused when the
    // release's part2 is not a bitstream. Any part not named part1 is held to the bitstream check.
    for (const ReleasePart &p : r.parts) {
        const bool main = p.part == kPart1Name;
        if (main ? !isMainFirmwareImage(p.bytes) : !isFpgaBitstream(p.bytes))
            return failure(ErrorCode::FileUnrecognised, o.file,
                           QStringLiteral("%1: \"%2\" is not %3%4")
                               .arg(o.file, p.file,
                                    main ? QStringLiteral("main firmware (\"CY\")")
                                         : QStringLiteral("an FPGA bitstream (FF 00)"),
                                    kNothingSent));
    }
    return {};
}

// The part a command sends of a release: download every part; write-main
// part1; write-flash, write-fpga and verify part2 (the bitstream).
bool commandTakes(Command command, const QString &part)
{
    switch (command) {
    case Command::Download:
        return true;
    case Command::WriteMain:
        return part == kPart1Name;
    default:
        return part == kPart2Name;
    }
}

// What the plan calls a release's part for this command.
station::Part plannedPart(Command command, const QString &part)
{
    // The command is tested before the part's name, since verify and write-fpga also take part2
    // and would otherwise be planned as Part2, a different job.
    if (command == Command::Verify)
        return station::Part::Verify;
    if (command == Command::WriteFpga)
        return station::Part::Fpga;
    return part == kPart1Name ? station::Part::Part1 : station::Part::Part2;
}

// The release lacks the part its command sends: PartMissing.
Error partMissing(const Options &o)
{
    // Reached from pinParts when no part was taken. Only write-main needs part1, so for other
    // commands the missing part is named as part2.
    const bool main = o.command == Command::WriteMain;
    return failure(ErrorCode::PartMissing, o.file,
                   QStringLiteral("%1: the release holds no %2 for %3%4")
                       .arg(o.file,
                            main ? QStringLiteral("part1 (main firmware)")
                                 : QStringLiteral("part2 (FPGA bitstream)"),
                            commandName(o.command), kNothingSent));
}

// Pins each part the command takes and records where it came from. It checks nothing itself:
// planRelease must have accepted the release and its part kinds before calling. If a later part
// cannot be pinned, the plan is dropped and the descriptors already pinned close with it.
Result<FilePlan> pinParts(const Options &o, const OpenedRelease &r, const SignatureCheck &check)
{
    FilePlan plan;
    for (const ReleasePart &p : r.parts) {
        if (!commandTakes(o.command, p.part))
            continue;
        PlannedFile f;
        const Result<PinnedBytes> pin = pinBytes(p.bytes, p.file);
        if (!pin.ok())
            return failure(
                ErrorCode::FileError, o.file,
                QStringLiteral("%1: cannot hold %2 in memory: %3; free memory and run "
                               "again")
                    .arg(o.file, p.file,
                         QString::fromLocal8Bit(std::strerror(pin.error.systemError()))));
        f.path = pin.value.path;
        // The plan must keep this descriptor for as long as f.path is used; without it the path
        // stops opening these bytes.
        plan.pinned.push_back(pin.value.fd);
        f.part = plannedPart(o.command, p.part);
        f.size = p.bytes.size();
        f.bytes = p.bytes; // what is sent and verified
        f.sha256 = p.sha256.toLatin1();
        // Names both the release and the part within it: fw.korvex holding main.img is shown as
        // fw.korvex:main.img.
        f.shown = o.file + QLatin1Char(':') + p.file;
        plan.files.push_back(f);
        // Only Part1 and Part2 enter plan.parts; a file planned as Verify or Fpga is in plan.files
        // alone.
        if (f.part == station::Part::Part1 || f.part == station::Part::Part2)
            plan.parts.insert(f.part);
    }
    if (plan.files.empty())
        return partMissing(o);
    plan.release.file = o.file;
    plan.release.version = r.manifest.version;
    plan.release.sha256 = r.fileSha256;
    // Hashed over the manifest bytes as they stood in the release, not over a manifest written out
    // again, which could differ in layout.
    plan.release.manifestSha256 = QString::fromLatin1(
        QCryptographicHash::hash(r.manifestBytes, QCryptographicHash::Sha256).toHex());
    plan.release.keyId = check.keyId;
    // The fingerprint and trusted comment are recorded only when a trusted key made the signature.
    // keyId above is copied in every state, so by itself it does not show trust.
    if (check.state == SignatureState::Trusted) {
        plan.release.keyFingerprint = check.keyFingerprint;
        plan.release.trustedComment = QString::fromUtf8(check.trustedComment);
    }
    // Read as hexadecimal: "00f8" becomes 248. Failure is not reported here: text that is not a
    // number would give 0, and a value above ffff would keep its low 16 bits, so the ids must be
    // well formed by now.
    for (const QString &id : r.manifest.productIds)
        plan.release.productIds.push_back(uint16_t(id.toUInt(nullptr, 16)));
    return plan;
}

QString hexList(const QStringList &ids) { return ids.join(QStringLiteral(", ")); }

} // namespace

bool isReleaseFile(const QString &path)
{
    // Only the name counts, in any case: FW.KORVEX is a release too. The content is first looked
    // at when the release is opened.
    return path.endsWith(QLatin1String(".korvex"), Qt::CaseInsensitive);
}

Result<FilePlan> releaseGate(const Options &o)
{
    // The policy is loaded even when --require-signed already settles the answer, so a policy that
    // cannot be loaded is reported as such first.
    const Result<Policy> policy = loadPolicy(o.policyFile, o.trustOwner);
    if (!policy.ok())
        return refused(policy.error, o.file);
    // Either source is enough: the option can tighten the policy but not loosen it. When both ask
    // for signed releases, the message names the option.
    if (o.requireSigned || policy.value.requireSigned)
        return failure(ErrorCode::ReleaseRequired, o.file,
                       QStringLiteral("%1: loose files are refused: only a release signed by a "
                                      "trusted key may be sent (%2)%3")
                           .arg(o.file,
                                o.requireSigned ? QStringLiteral("--require-signed")
                                                : QStringLiteral("policy %1").arg(o.policyFile),
                                kNothingSent));
    return FilePlan{};
}

// The file is read once, by openReleaseFile; the signature check, the site's rule, the kind check
// and the pinning all work on that one copy in r. Reading it again between these steps would let
// the bytes sent differ from the bytes checked.
Result<FilePlan> planRelease(const Options &o)
{
    if (!o.secondFile.isEmpty())
        return failure(ErrorCode::FileUnrecognised, o.secondFile,
                       QStringLiteral("%1 holds both parts: give the release alone").arg(o.file));
    // Loaded before the release is opened, so a broken policy or key folder refuses the run
    // whatever the release holds.
    SiteTrust trust;
    if (Result<FilePlan> loaded = loadTrust(o, trust); !loaded.ok())
        return loaded;
    const Result<OpenedRelease> r = openReleaseFile(o.file);
    if (!r.ok())
        return refused(r.error, o.file);
    const SignatureCheck check = checkSignature(r.value, trust.keys);
    // Comes before the kind check, so a release the site does not accept is refused for that
    // reason even if a part is also of the wrong kind.
    if (const Error e = acceptRelease(r.value, check, trust.policy, o.requireSigned); !e.ok())
        return refused(e, o.file);
    if (Error kind = kindProblem(r.value, o); !kind.ok())
        return kind;
    return pinParts(o, r.value, check);
}

namespace {

// One line for a person: whatever a release or a file name put in it
// (notes, names, versions, trusted comments, line breaks) is shown escaped,
// never obeyed.
void say(FILE *stream, const QString &text)
{
    // Escaped before the newline is added, so the only real line break is the one at the end.
    // Release notes containing a line break therefore cannot pass for a further line of showLines,
    // such as its signature line.
    const QByteArray bytes = (escapeControlCharacters(text) + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

// One JSON line, with the schema version and the time like every event.
void sayJson(FILE *stream, QJsonObject o)
{
    // o is a copy, so the caller's object is untouched. Both keys are set last and replace any of
    // the same name in the event.
    o[QStringLiteral("schema")] = kJsonSchemaVersion;
    o[QStringLiteral("time")] = isoTimeNow();
    // Compact form contains no line breaks, so a reader can take one event per line.
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

// The refusal told on err; its code.
ErrorCode fail(FILE *err, const Error &e)
{
    say(err, QStringLiteral("korvex-flash: ") + e.message());
    return e.code();
}

// The same, with --json also as an error event on out.
ErrorCode fail(const Options &o, FILE *out, FILE *err, const Error &e)
{
    // The plain message still goes to err with --json; the event on out is in addition to it.
    if (o.json)
        sayJson(out, QJsonObject{{QStringLiteral("event"), QStringLiteral("error")},
                                 {QStringLiteral("code"), errorCodeName(e.code())},
                                 {QStringLiteral("message"), e.message()}});
    return fail(err, e);
}

// A release library's refusal of file: its code, worded for file.
Error releaseFailure(const Error &e, const QString &file)
{
    return failure(e.code(), file, releaseErrorText(e, file));
}

// One input of release create: read whole, of the kind its part needs.
// release create's inputs are the release engineer's own files: a link to
// one (latest.img) is followed, and the file it ends at is read as any file is
// (never a FIFO or device).
QString followed(const QString &path)
{
    // canonicalFilePath is empty when the file does not exist or a link leads nowhere. The path is
    // then returned as given, so the read fails under the name the user typed.
    const QString target = QFileInfo(path).canonicalFilePath();
    return target.isEmpty() ? path : target;
}

// Reads the bytes, checks their kind, then checks the name the release will record. Messages name
// path as the user gave it, even when a link was followed.
Result<PartInput> readInput(const QString &path, const QString &part)
{
    const Result<QByteArray> bytes = readSmallFile(followed(path), kMaxPartBytes);
    if (!bytes.ok()) {
        // readSmallFile reports its size limit with a release's code; here the file is a single
        // image, so it becomes FileTooLarge with the limit in bytes.
        if (bytes.error.code() == ErrorCode::ReleaseTooLarge)
            return failure(ErrorCode::FileTooLarge, path,
                           QStringLiteral("%1: larger than the largest image (%2 bytes); is it "
                                          "the right file?")
                               .arg(path)
                               .arg(kMaxPartBytes));
        return failure(ErrorCode::FileError, path,
                       QStringLiteral("%1; check the file").arg(bytes.error.message()));
    }
    const bool main = part == kPart1Name;
    if (main ? !isMainFirmwareImage(bytes.value) : !isFpgaBitstream(bytes.value))
        return failure(ErrorCode::FileUnrecognised, path,
                       QStringLiteral("%1: not %2; check that it is the right file")
                           .arg(path, main ? QStringLiteral("main firmware (\"CY\")")
                                           : QStringLiteral("an FPGA bitstream (FF 00)")));
    // The recorded name is that of the path given, not of the link's target: latest.img pointing
    // at main-7.img is recorded as latest.img.
    PartInput in{part, QFileInfo(path).fileName(), bytes.value};
    if (!isPlainFileName(in.file))
        return failure(ErrorCode::FileUnrecognised, path,
                       QStringLiteral("%1: a release names its parts by plain file names "
                                      "(letters, digits and . _ + -); rename the file")
                           .arg(path));
    return in;
}

// -o FILE and FILE.manifest.json are only ever regular files. One that
// exists is replaced only when mayReplace says so (else FileExists); anything
// else at that name (a symbolic link, a device node, a folder) is never
// written through.
Error outputProblem(const QString &path, bool mayReplace)
{
    // lstat looks at the link itself. stat would follow it, and a link to a regular file would
    // pass the test below.
    struct stat st {};
    // A name that does not exist yet is the normal case and is fine. Any other failure, such as a
    // folder that may not be searched, is refused, because what stands at that name is unknown.
    if (lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errno == ENOENT
                   ? Error()
                   : failure(ErrorCode::FileWriteError, path,
                             QStringLiteral("%1: %2; choose another file")
                                 .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISREG(st.st_mode))
        return failure(
            ErrorCode::FileWriteError, path,
            QStringLiteral("%1: exists and is not a regular file; name a new file").arg(path));
    if (!mayReplace)
        return failure(
            ErrorCode::FileExists, path,
            QStringLiteral("%1: exists; add --force to replace it, or name a new file").arg(path));
    return {};
}

// The signed create replaces the release that the unsigned create of the very
// same manifest wrote: the documented flow's second step.
bool isReleaseOf(const QString &path, const QByteArray &manifest)
{
    // False also when there is no file at path or it does not open as a release; replacing such a
    // file then takes --force. The whole manifest is compared byte for byte, so a change in
    // version, products, notes or parts makes it another release.
    const Result<OpenedRelease> r = openReleaseFile(path);
    return r.ok() && r.value.manifestBytes == manifest;
}

// Looks at the output names before anything is written. A signed create writes no manifest, so the
// one left by the unsigned run is not in its way. sameFlow excuses the release file only.
Error outputsProblem(const Options &o, bool signing, bool sameFlow)
{
    Error problem = outputProblem(o.releaseOut, o.force || sameFlow);
    if (problem.ok() && !signing)
        problem = outputProblem(o.releaseOut + QStringLiteral(".manifest.json"), o.force);
    return problem;
}

// The release (and, unless empty, its manifest) written whole to new files
// before either takes its name: a failed write leaves neither. The release
// replaces a file with --force, or the unsigned release of this manifest
// (sameFlow); the manifest with --force only.
Error saveOutputs(const Options &o, const QByteArray &release, const QByteArray &manifest,
                  bool sameFlow)
{
    // Both files are staged before either is placed, so running out of space while writing is
    // found while the final names are still untouched. place gets the same permission to replace
    // that outputsProblem checked.
    StagedFile out(o.releaseOut);
    StagedFile side(o.releaseOut + QStringLiteral(".manifest.json"));
    Error problem = out.stage(release);
    if (problem.ok() && !manifest.isEmpty())
        problem = side.stage(manifest);
    if (problem.ok())
        problem = out.place(o.force || sameFlow);
    if (problem.ok() && !manifest.isEmpty()) {
        problem = side.place(o.force);
        // The release already has its name when the manifest fails to get one. Without this step a
        // failed command would leave a release behind without its manifest.
        if (!problem.ok())
            out.unplace();
    }
    return problem;
}

// The signature and the keys of a signed create: ok, or the refusal.
Error readSignature(const Options &o, QByteArray &signature, KeyRing &keys)
{
    // Without --signature the outputs stay empty and the keys are not loaded, so an unsigned
    // release can be made on a machine with no trusted keys set up.
    if (o.releaseSignature.isEmpty())
        return {};
    const Result<QByteArray> text = readSmallFile(followed(o.releaseSignature),
                                                  kMaxSignatureFileBytes);
    const Result<KeyRing> ring = loadKeyRing(o.trustedKeysDir, o.trust, o.trustOwner);
    // If both reads failed, the signature file's error is the one told.
    if (!text.ok() || !ring.ok())
        return releaseFailure(text.ok() ? ring.error : text.error, o.releaseSignature);
    signature = text.value;
    keys = ring.value;
    return {};
}

// Nothing is written until the release has been built in memory and the output names checked, so a
// refusal before saveOutputs leaves the disk as it was. The first problem met ends the command.
ErrorCode createRelease(const Options &o, FILE *out, FILE *err)
{
    std::vector<PartInput> parts;
    // Either image may be left out and is then skipped. Those given go in the order part1, part2,
    // and the same list serves both the manifest and the release, so the two describe the same
    // bytes.
    for (const auto &[path, part] :
         {std::pair{o.releaseImg, kPart1Name}, {o.releaseBit, kPart2Name}}) {
        if (path.isEmpty())
            continue;
        Result<PartInput> in = readInput(path, part);
        if (!in.ok())
            return fail(err, in.error);
        parts.push_back(in.value);
    }
    QStringList products;
    // Lower case comes first so that a prefix typed as 0X is removed too: "0X00F8" becomes "00f8".
    for (const QString &p : o.releaseProducts)
        products << p.toLower().remove(QStringLiteral("0x"));
    // With no product named, the release is made for these two.
    if (products.isEmpty())
        products = {QStringLiteral("00f8"), QStringLiteral("00f9")};
    const Result<Manifest> m = manifestFor(o.releaseVersion, products, parts, o.releaseNotes);
    if (!m.ok())
        return fail(err, releaseFailure(m.error, o.releaseOut));
    QByteArray signature;
    KeyRing keys;
    if (Error e = readSignature(o, signature, keys); !e.ok())
        return fail(err, e);
    const Result<QByteArray> file = writeRelease(m.value, parts, signature, keys);
    if (!file.ok())
        return fail(err,
                    releaseFailure(file.error, o.releaseSignature.isEmpty() ? o.releaseOut
                                                                            : o.releaseSignature));
    const QString manifestPath = o.releaseOut + QStringLiteral(".manifest.json");
    const bool signing = !signature.isEmpty();
    // The user signs the manifest file of the first run, so the second run must build the very
    // same manifest from its arguments. If the notes differ, say, this is false and the existing
    // release is not replaced without --force.
    const bool sameFlow = signing && isReleaseOf(o.releaseOut, manifestJson(m.value));
    if (Error e = outputsProblem(o, signing, sameFlow); !e.ok())
        return fail(err, e);
    // An empty manifest tells saveOutputs to write the release alone.
    if (Error e = saveOutputs(o, file.value, signing ? QByteArray() : manifestJson(m.value),
                              sameFlow);
        !e.ok())
        return fail(err, e);
    // The hash covers the whole release file, so the signed and the unsigned release of one
    // manifest show different values.
    say(out, QStringLiteral("%1: release %2, SHA-256 %3, %4")
                 .arg(o.releaseOut, o.releaseVersion, sha256Hex(file.value),
                      signature.isEmpty() ? QStringLiteral("unsigned") : QStringLiteral("signed")));
    if (signature.isEmpty())
        say(out, QStringLiteral("to sign it: minisign -S -s KEY -m %1, then run this command again "
                                "with --signature %1.minisig")
                     .arg(manifestPath));
    return ErrorCode::None;
}

QString signatureLine(const SignatureCheck &check)
{
    switch (check.state) {
    case SignatureState::Unsigned:
        return QStringLiteral("unsigned");
    case SignatureState::Trusted:
        // All four values go in by one arg call, which fills the markers in a single pass. With
        // chained calls, a "%1" inside the trusted comment could be taken for a marker.
        return QStringLiteral("signed by trusted key %1 (%2, fingerprint %3); trusted comment: %4")
            .arg(check.keyId, check.keySource, check.keyFingerprint,
                 QString::fromUtf8(check.trustedComment));
    case SignatureState::UnknownKey:
        return QStringLiteral("signed by key %1, which is not trusted here").arg(check.keyId);
    case SignatureState::Invalid:
        return QStringLiteral("INVALID: %1").arg(describeReleaseError(check.error));
    }
    return {};
}

// A release the site has withdrawn: show exits as a run would. One not yet
// trusted here (an unknown key, unsigned) is only shown.
bool isWithdrawn(const Error &verdict)
{
    // Other refusals still appear in what show prints, but do not change the code it returns.
    return verdict.code() == ErrorCode::RevokedKey || verdict.code() == ErrorCode::ReleaseTooOld
           || verdict.code() == ErrorCode::ReleaseVersionUnordered;
}

// These words go into the JSON event, so programs reading it depend on them; changing one changes
// the output format.
QString signatureStateName(SignatureState state)
{
    switch (state) {
    case SignatureState::Unsigned:
        return QStringLiteral("unsigned");
    case SignatureState::Trusted:
        return QStringLiteral("trusted");
    case SignatureState::UnknownKey:
        return QStringLiteral("unknown-key");
    case SignatureState::Invalid:
        break;
    }
    return QStringLiteral("invalid");
}

// release show --json: the release event (docs/korvex-flash-events.schema.json).
QJsonObject releaseEvent(const QString &file, const OpenedRelease &r, const SignatureCheck &check,
                         const Error &verdict)
{
    const Manifest &m = r.manifest;
    QJsonArray parts;
    // JSON numbers are doubles, which hold whole numbers exactly up to 2^53, far above the size of
    // an image.
    for (const ManifestPart &p : m.parts)
        parts.append(QJsonObject{{QStringLiteral("part"), p.part},
                                 {QStringLiteral("file"), p.file},
                                 {QStringLiteral("size"), double(p.size)},
                                 {QStringLiteral("sha256"), p.sha256}});
    QJsonObject o{{QStringLiteral("event"), QStringLiteral("release")},
                  {QStringLiteral("file"), file},
                  {QStringLiteral("version"), m.version},
                  {QStringLiteral("sha256"), r.fileSha256},
                  {QStringLiteral("productIds"), QJsonArray::fromStringList(m.productIds)},
                  {QStringLiteral("parts"), parts},
                  {QStringLiteral("notes"), m.notes},
                  {QStringLiteral("signature"), signatureStateName(check.state)},
                  {QStringLiteral("keyId"), check.keyId}};
    // Left out rather than sent empty, so a reader must treat both fields as optional.
    if (!check.keyFingerprint.isEmpty()) {
        o[QStringLiteral("keyFingerprint")] = check.keyFingerprint;
        o[QStringLiteral("keySource")] = check.keySource;
    }
    // The comment is passed on only when a trusted key vouches for it; in any other state it is
    // left out, as signatureLine does too.
    if (check.state == SignatureState::Trusted)
        o[QStringLiteral("trustedComment")] = QString::fromUtf8(check.trustedComment);
    // code and message here tell what is wrong with the signature; refusal below tells why the
    // site's rule says no. One event can carry both.
    if (check.state == SignatureState::Invalid) {
        o[QStringLiteral("code")] = errorCodeName(check.error.code());
        o[QStringLiteral("message")] = releaseErrorText(check.error, file);
    }
    // Whether this machine's keys and policy let a run send it.
    o[QStringLiteral("accepted")] = verdict.ok();
    if (!verdict.ok())
        o[QStringLiteral("refusal")] = QJsonObject{
            {QStringLiteral("code"), errorCodeName(verdict.code())},
            {QStringLiteral("message"), releaseErrorText(verdict, file)}};
    return o;
}

// release show: each line of its own, whatever the release holds.
void showLines(FILE *out, const QString &file, const OpenedRelease &r, const SignatureCheck &check,
               const Error &verdict)
{
    const Manifest &m = r.manifest;
    say(out, QStringLiteral("release: %1").arg(file));
    say(out, QStringLiteral("version: %1").arg(m.version));
    say(out, QStringLiteral("products: %1").arg(hexList(m.productIds)));
    say(out, QStringLiteral("SHA-256: %1").arg(r.fileSha256));
    for (const ManifestPart &p : m.parts)
        say(out, QStringLiteral("%1: %2 (%3 bytes, SHA-256 %4)")
                     .arg(p.part, p.file)
                     .arg(p.size)
                     .arg(p.sha256));
    if (!m.notes.isEmpty())
        say(out, QStringLiteral("notes: %1").arg(m.notes));
    say(out, QStringLiteral("signature: %1").arg(signatureLine(check)));
    // The verdict is one more line of output here; showRelease decides separately whether it also
    // becomes the exit code.
    say(out,
        QStringLiteral("policy: %1")
            .arg(verdict.ok() ? QStringLiteral("may be sent here")
                              : QStringLiteral("refused here: ") + describeReleaseError(verdict)));
}

// Fails early only when the trust cannot be loaded or the release cannot be read. After that
// everything is printed first and the exit code chosen last, so a release that is refused can
// still be inspected.
ErrorCode showRelease(const Options &o, FILE *out, FILE *err)
{
    const Result<SiteTrust> trust = loadSiteTrust(trustSourcesOf(o));
    if (!trust.ok())
        return fail(o, out, err, releaseFailure(trust.error, o.file));
    const Result<OpenedRelease> r = openReleaseFile(o.file);
    if (!r.ok())
        return fail(o, out, err, releaseFailure(r.error, o.file));
    const SignatureCheck check = checkSignature(r.value, trust.value.keys);
    // The false stands where planRelease passes --require-signed: show judges by the site's policy
    // alone.
    const Error verdict = acceptRelease(r.value, check, trust.value.policy, false);
    if (o.json)
        sayJson(out, releaseEvent(o.file, r.value, check, verdict));
    else
        showLines(out, o.file, r.value, check, verdict);
    // Tested before the verdict, so an invalid signature gives its own code whatever the policy
    // says.
    if (check.state == SignatureState::Invalid)
        return releaseFailure(check.error, o.file).code();
    return isWithdrawn(verdict) ? verdict.code() : ErrorCode::None;
}

} // namespace

RunVerdict runReleaseCommand(const Options &o, FILE *out, FILE *err)
{
    RunVerdict v;
    // Any command other than ReleaseCreate is treated as show, so the caller must pass only the
    // two release commands.
    v.refusal = o.command == Command::ReleaseCreate ? createRelease(o, out, err)
                                                    : showRelease(o, out, err);
    return v;
}

} // namespace korvex::flash
