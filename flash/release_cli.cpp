#include "flash/release_cli.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include <QFileInfo>
#include <QSaveFile>

#include "release/release_file.h"
#include "flash/exit_codes.h"
#include "service/core/release_words.h"
#include "upgrade/firmware_names.h"

namespace korvex::flash {

using namespace korvex::release;

namespace {

const QString kNothingSent = QStringLiteral("; nothing was sent");
constexpr qint64 kMaxSignatureFileBytes = qint64(8) * 1024;

// A part's bytes in a sealed memory file, and the path that opens it like any file.
struct PinnedBytes {
    std::shared_ptr<const int> fd;
    QString path;
};

Result<PinnedBytes> pinBytes(const QByteArray &bytes, const QString &name)
{
    const auto failed = [](int code) {
        return Result<PinnedBytes>(Error(ErrorCode::FileError, code));
    };
    const int fd = memfd_create(name.toUtf8().constData(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return failed(errno);
    std::shared_ptr<const int> pin(new int(fd), [](const int *p) {
        ::close(*p);
        delete p;
    });
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return failed(n < 0 ? errno : EIO);
        done += n;
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return failed(errno);
    return PinnedBytes{std::move(pin), QStringLiteral("/proc/self/fd/%1").arg(fd)};
}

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

TrustSources trustSourcesOf(const Options &o)
{
    return TrustSources{o.trustedKeysDir, o.policyFile, o.trust, o.trustOwner};
}

// The site's policy and the keys: ok, or the refusal.
Result<FilePlan> loadTrust(const Options &o, SiteTrust &trust)
{
    Result<SiteTrust> site = loadSiteTrust(trustSourcesOf(o));
    if (!site.ok())
        return refused(site.error, o.file);
    trust = std::move(site.value);
    return FilePlan{};
}

// Each part of the kind its name says, and verify needs part2: ok, or
// FileUnrecognised.
Error kindProblem(const OpenedRelease &r, const Options &o)
{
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
    if (o.command == Command::Verify && r.parts.back().part != kPart2Name)
        return failure(
            ErrorCode::FileUnrecognised, o.file,
            QStringLiteral("%1: the release holds no part2 to verify%2").arg(o.file, kNothingSent));
    return {};
}

Result<FilePlan> pinParts(const Options &o, const OpenedRelease &r, const SignatureCheck &check)
{
    FilePlan plan;
    for (const ReleasePart &p : r.parts) {
        if (o.command == Command::Verify && p.part != kPart2Name)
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
        plan.pinned.push_back(pin.value.fd);
        const station::Part part = p.part == kPart1Name ? station::Part::Part1
                                                        : station::Part::Part2;
        f.part = o.command == Command::Verify ? station::Part::Verify : part;
        f.size = p.bytes.size();
        f.bytes = p.bytes; // what is sent and verified
        f.sha256 = p.sha256.toLatin1();
        f.shown = o.file + QLatin1Char(':') + p.file;
        plan.files.push_back(f);
        if (o.command != Command::Verify)
            plan.parts.insert(part);
    }
    plan.release = {o.file, r.manifest.version, r.fileSha256, check.keyId};
    return plan;
}

QString hexList(const QStringList &ids) { return ids.join(QStringLiteral(", ")); }

} // namespace

bool isReleaseFile(const QString &path)
{
    return path.endsWith(QLatin1String(".korvex"), Qt::CaseInsensitive);
}

Result<FilePlan> releaseGate(const Options &o)
{
    const Result<Policy> policy = loadPolicy(o.policyFile, o.trustOwner);
    if (!policy.ok())
        return refused(policy.error, o.file);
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

Result<FilePlan> planRelease(const Options &o)
{
    if (!o.secondFile.isEmpty())
        return failure(ErrorCode::FileUnrecognised, o.secondFile,
                       QStringLiteral("%1 holds both parts: give the release alone").arg(o.file));
    SiteTrust trust;
    if (Result<FilePlan> loaded = loadTrust(o, trust); !loaded.ok())
        return loaded;
    const Result<OpenedRelease> r = openReleaseFile(o.file);
    if (!r.ok())
        return refused(r.error, o.file);
    const SignatureCheck check = checkSignature(r.value, trust.keys);
    if (const Error e = acceptRelease(r.value, check, trust.policy, o.requireSigned); !e.ok())
        return refused(e, o.file);
    if (Error kind = kindProblem(r.value, o); !kind.ok())
        return kind;
    return pinParts(o, r.value, check);
}

namespace {

void say(FILE *stream, const QString &text)
{
    const QByteArray bytes = (text + QLatin1Char('\n')).toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
}

// The refusal told on err; the exit status.
int fail(FILE *err, const Error &e)
{
    say(err, QStringLiteral("korvex-flash: ") + e.message());
    return exitCodeOf(e);
}

// A release library's refusal of file: its code, worded for file.
Error releaseFailure(const Error &e, const QString &file)
{
    return failure(e.code(), file, releaseErrorText(e, file));
}

// One input of release create: read whole, of the kind its part needs.
Result<PartInput> readInput(const QString &path, const QString &part)
{
    const Result<QByteArray> bytes = readSmallFile(path, kMaxPartBytes);
    if (!bytes.ok()) {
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
    PartInput in{part, QFileInfo(path).fileName(), bytes.value};
    if (!isPlainFileName(in.file))
        return failure(ErrorCode::FileUnrecognised, path,
                       QStringLiteral("%1: a release names its parts by plain file names "
                                      "(letters, digits and . _ + -); rename the file")
                           .arg(path));
    return in;
}

Error saveFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.commit())
        return failure(ErrorCode::FileWriteError, path,
                       QStringLiteral("%1: %2; free space there or choose another file")
                           .arg(path, f.errorString()));
    return {};
}

// -o FILE and FILE.manifest.json are only ever regular files. One that
// exists is replaced only when mayReplace says so (else FileExists); anything
// else at that name (a symbolic link, a device node, a folder) is never
// written through.
Error outputProblem(const QString &path, bool mayReplace)
{
    struct stat st {};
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
    const Result<OpenedRelease> r = openReleaseFile(path);
    return r.ok() && r.value.manifestBytes == manifest;
}

Error outputsProblem(const Options &o, const QByteArray &manifest, bool signing)
{
    const bool sameFlow = signing && isReleaseOf(o.releaseOut, manifest);
    Error problem = outputProblem(o.releaseOut, o.force || sameFlow);
    if (problem.ok() && !signing)
        problem = outputProblem(o.releaseOut + QStringLiteral(".manifest.json"), o.force);
    return problem;
}

// The signature and the keys of a signed create: ok, or the refusal.
Error readSignature(const Options &o, QByteArray &signature, KeyRing &keys)
{
    if (o.releaseSignature.isEmpty())
        return {};
    const Result<QByteArray> text = readSmallFile(o.releaseSignature, kMaxSignatureFileBytes);
    const Result<KeyRing> ring = loadKeyRing(o.trustedKeysDir, o.trust, o.trustOwner);
    if (!text.ok() || !ring.ok())
        return releaseFailure(text.ok() ? ring.error : text.error, o.releaseSignature);
    signature = text.value;
    keys = ring.value;
    return {};
}

int createRelease(const Options &o, FILE *out, FILE *err)
{
    std::vector<PartInput> parts;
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
    for (const QString &p : o.releaseProducts)
        products << p.toLower().remove(QStringLiteral("0x"));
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
    Error problem = outputsProblem(o, manifestJson(m.value), !signature.isEmpty());
    if (problem.ok())
        problem = saveFile(o.releaseOut, file.value);
    if (problem.ok() && signature.isEmpty())
        problem = saveFile(manifestPath, manifestJson(m.value));
    if (!problem.ok())
        return fail(err, problem);
    say(out, QStringLiteral("%1: release %2, SHA-256 %3, %4")
                 .arg(o.releaseOut, o.releaseVersion, sha256Hex(file.value),
                      signature.isEmpty() ? QStringLiteral("unsigned") : QStringLiteral("signed")));
    if (signature.isEmpty())
        say(out, QStringLiteral("to sign it: minisign -S -s KEY -m %1, then run this command again "
                                "with --signature %1.minisig")
                     .arg(manifestPath));
    return kExitOk;
}

QString signatureLine(const SignatureCheck &check)
{
    switch (check.state) {
    case SignatureState::Unsigned:
        return QStringLiteral("unsigned");
    case SignatureState::Trusted:
        return QStringLiteral("signed by trusted key %1 (%2); trusted comment: %3")
            .arg(check.keyId, check.keySource, QString::fromUtf8(check.trustedComment));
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
    return verdict.code() == ErrorCode::RevokedKey || verdict.code() == ErrorCode::ReleaseTooOld
           || verdict.code() == ErrorCode::ReleaseVersionUnordered;
}

int showRelease(const Options &o, FILE *out, FILE *err)
{
    const Result<SiteTrust> trust = loadSiteTrust(trustSourcesOf(o));
    if (!trust.ok())
        return fail(err, releaseFailure(trust.error, o.file));
    const Result<OpenedRelease> r = openReleaseFile(o.file);
    if (!r.ok())
        return fail(err, releaseFailure(r.error, o.file));
    const Manifest &m = r.value.manifest;
    const SignatureCheck check = checkSignature(r.value, trust.value.keys);
    say(out, QStringLiteral("release: %1\nversion: %2\nproducts: %3\nSHA-256: %4")
                 .arg(o.file, m.version, hexList(m.productIds), r.value.fileSha256));
    for (const ManifestPart &p : m.parts)
        say(out, QStringLiteral("%1: %2 (%3 bytes, SHA-256 %4)")
                     .arg(p.part, p.file)
                     .arg(p.size)
                     .arg(p.sha256));
    if (!m.notes.isEmpty())
        say(out, QStringLiteral("notes: %1").arg(m.notes));
    say(out, QStringLiteral("signature: %1").arg(signatureLine(check)));
    const Error verdict = acceptRelease(r.value, check, trust.value.policy, false);
    say(out,
        QStringLiteral("policy: %1")
            .arg(verdict.ok() ? QStringLiteral("may be sent here")
                              : QStringLiteral("refused here: ") + describeReleaseError(verdict)));
    if (check.state == SignatureState::Invalid)
        return exitCodeOf(releaseFailure(check.error, o.file));
    return isWithdrawn(verdict) ? exitCodeOf(verdict) : kExitOk;
}

} // namespace

int runReleaseCommand(const Options &o, FILE *out, FILE *err)
{
    return o.command == Command::ReleaseCreate ? createRelease(o, out, err)
                                               : showRelease(o, out, err);
}

} // namespace korvex::flash
