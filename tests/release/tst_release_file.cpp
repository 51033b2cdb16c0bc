// Release files end to end in memory: made with release create's functions,
// signed by the minisign program with a key made on the spot, and every kind
// of bad release refused with its own code before anything could be sent.
#include <QtTest>

#include <functional>
#include <map>

#include "release/release_file.h"
#include "station/release_images.h"
#include "tests/release/release_fixture.h"

using korvex::Error;
using korvex::ErrorCode;
using korvex::Result;
using namespace korvex::release;
using namespace korvex::release::test;

Q_DECLARE_METATYPE(korvex::ErrorCode)

namespace {

const QString kImg = QStringLiteral("board-1.4.2.img");
const QString kBit = QStringLiteral("board-1.4.2.bit");
const QByteArray kComment = QByteArrayLiteral("board 1.4.2 approved");

QByteArray pattern(const QByteArray &head, int size, int seed)
{
    QByteArray b = head;
    while (b.size() < size)
        b.append(char((b.size() * 7 + seed) & 0xFF));
    return b;
}

QByteArray gzipZeros(const QByteArray &name, qint64 bytes)
{
    return rawTarGz({{name, QByteArray(bytes, '\0')}});
}

} // namespace

class TstReleaseFile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void codeNames_data();
    void codeNames();
    void signedReleaseOpens_data();
    void signedReleaseOpens();
    void unsignedRelease();
    void refusedOnOpen_data();
    void refusedOnOpen();
    void refusedForRun_data();
    void refusedForRun();
    void sizeLimits_data();
    void sizeLimits();
    void writeChecksTheSignature();
    void pinnedImagesForTheStation();

private:
    // The good release's entries, in archive order, as raw entries.
    std::vector<RawEntry> goodEntries(const QByteArray &manifestBytes,
                                      const QByteArray &signature) const;
    QByteArray build(const QString &caseName) const;

    QTemporaryDir dir_;
    KeyPair key_, otherKey_;
    KeyRing ring_;
    std::vector<PartInput> parts_;
    Manifest manifest_;
    QByteArray manifestBytes_, signature_;
};

void TstReleaseFile::initTestCase()
{
    QVERIFY(dir_.isValid());
    key_ = makeKeyPair(dir_, QStringLiteral("release"));
    otherKey_ = makeKeyPair(dir_, QStringLiteral("other"));
    QVERIFY2(!key_.keyId.isEmpty() && !otherKey_.keyId.isEmpty(), "minisign -G failed");
    const Result<PublicKey> pub = readPublicKeyFile(key_.publicKeyFile);
    QVERIFY(pub.ok());
    ring_.add(pub.value, key_.publicKeyFile);
    parts_ = {{kPart2Name, kBit, pattern(QByteArray("\xFF\x00", 2), 5000, 3)},
              {kPart1Name, kImg, pattern("CY", 3000, 1)}};
    const Result<Manifest> m = manifestFor(QStringLiteral("1.4.2"), {QStringLiteral("00f8")},
                                           parts_, QStringLiteral("Fixes the start-up hang."));
    QVERIFY(m.ok());
    manifest_ = m.value;
    manifestBytes_ = manifestJson(manifest_);
    signature_ = signWithMinisign(dir_, key_, manifestBytes_, QString::fromLatin1(kComment));
    QVERIFY2(!signature_.isEmpty(), "minisign -S failed");
}

std::vector<RawEntry> TstReleaseFile::goodEntries(const QByteArray &manifestBytes,
                                                  const QByteArray &signature) const
{
    std::vector<RawEntry> e{{kManifestEntry.toUtf8(), manifestBytes}};
    if (!signature.isEmpty())
        e.push_back({kSignatureEntry.toUtf8(), signature});
    e.push_back({kImg.toUtf8(), parts_[1].bytes});
    e.push_back({kBit.toUtf8(), parts_[0].bytes});
    return e;
}

void TstReleaseFile::signedReleaseOpens_data()
{
    QTest::addColumn<bool>("legacy");
    QTest::newRow("prehashed (ED)") << false;
    QTest::newRow("legacy (Ed)") << true;
}

void TstReleaseFile::signedReleaseOpens()
{
    QFETCH(bool, legacy);
    const QByteArray sig = signWithMinisign(dir_, key_, manifestBytes_,
                                            QString::fromLatin1(kComment), legacy);
    QVERIFY(!sig.isEmpty());
    const Result<QByteArray> file = writeRelease(manifest_, parts_, sig, ring_);
    QVERIFY2(file.ok(), qPrintable(file.error.message()));
    QVERIFY(writeAll(dir_.filePath(QStringLiteral("board.korvex")), file.value));

    const Result<OpenedRelease> r = openReleaseFile(dir_.filePath(QStringLiteral("board.korvex")));
    QVERIFY2(r.ok(),
             qPrintable(errorCodeName(r.error.code()) + QLatin1Char(' ') + r.error.message()));
    QCOMPARE(r.value.manifest.version, QStringLiteral("1.4.2"));
    QCOMPARE(r.value.manifest.productIds, QStringList{QStringLiteral("00f8")});
    QCOMPARE(r.value.manifest.notes, QStringLiteral("Fixes the start-up hang."));
    QCOMPARE(r.value.fileSha256, sha256Hex(file.value));
    QCOMPARE(r.value.parts.size(), size_t(2));
    QCOMPARE(r.value.parts[0].part, kPart1Name); // sending order, whatever the input order
    QCOMPARE(r.value.parts[0].file, kImg);
    QCOMPARE(r.value.parts[0].bytes, parts_[1].bytes);
    QCOMPARE(r.value.parts[1].bytes, parts_[0].bytes);
    QCOMPARE(r.value.parts[1].sha256, sha256Hex(parts_[0].bytes));

    const SignatureCheck check = checkSignature(r.value, ring_);
    QCOMPARE(int(check.state), int(SignatureState::Trusted));
    QCOMPARE(check.keyId, key_.keyId);
    QCOMPARE(check.keySource, key_.publicKeyFile);
    QCOMPARE(check.trustedComment, kComment);
    QVERIFY(acceptForRun(check, true).ok());
}

void TstReleaseFile::unsignedRelease()
{
    const Result<QByteArray> file = writeRelease(manifest_, parts_, {}, ring_);
    QVERIFY(file.ok());
    const Result<OpenedRelease> r = openRelease(file.value);
    QVERIFY(r.ok());
    const SignatureCheck check = checkSignature(r.value, ring_);
    QCOMPARE(int(check.state), int(SignatureState::Unsigned));
    QVERIFY(check.keyId.isEmpty());
    QVERIFY(acceptForRun(check, false).ok());
    QCOMPARE(acceptForRun(check, true).code(), ErrorCode::ReleaseUnsigned);
}

// Each case: the good release with one thing wrong.
QByteArray TstReleaseFile::build(const QString &c) const
{
    using T = RawEntry::Type;
    std::vector<RawEntry> e = goodEntries(manifestBytes_, signature_);
    QByteArray manifest = manifestBytes_;
    const auto replaceManifest = [&e](const QByteArray &bytes) { e[0].bytes = bytes; };
    const std::map<QString, std::function<void()>> cases{
        {"part changed", [&] { e[2].bytes[100] = char(e[2].bytes[100] ^ 1); }},
        {"part shortened", [&] { e[3].bytes.chop(1); }},
        {"part missing", [&] { e.pop_back(); }},
        {"dot-dot entry",
         [&] {
             e.push_back({"../x", "evil"});
         }},
        {"dot-dot inside", [&] { e[2].name = "a/../" + kImg.toUtf8(); }},
        {"absolute entry",
         [&] {
             e.push_back({"/etc/x", "evil"});
         }},
        {"entry in folder", [&] { e[2].name = "fw/" + kImg.toUtf8(); }},
        {"symlinked entry",
         [&] {
             e[2] = {kImg.toUtf8(), {}, T::Symlink, "/etc/passwd"};
         }},
        {"hard-linked entry",
         [&] {
             e[2] = {kImg.toUtf8(), {}, T::Hardlink, "manifest.json"};
         }},
        {"folder entry",
         [&] {
             e.insert(e.begin(), {"fw", {}, T::Folder, {}});
         }},
        {"duplicate part", [&] { e.push_back(e[2]); }},
        {"duplicate manifest", [&] { e.insert(e.begin() + 1, e[0]); }},
        {"unexpected entry", [&] { e[3].name = "notes.txt"; }},
        {"no manifest", [&] { e.erase(e.begin()); }},
        {"manifest not json", [&] { replaceManifest(manifest.left(manifest.size() / 2)); }},
        {"manifest an array", [&] { replaceManifest("[1, 2]"); }},
        {"manifest missing version",
         [&] { replaceManifest(manifest.replace("\"version\"", "\"v\"")); }},
        {"manifest missing parts",
         [&] { replaceManifest(manifest.replace("\"parts\"", "\"p\"")); }},
        {"manifest missing products",
         [&] { replaceManifest(manifest.replace("\"productIds\"", "\"x\"")); }},
        {"manifest missing sha",
         [&] { replaceManifest(manifest.replace("\"sha256\"", "\"sha\"")); }},
        {"manifest format 2",
         [&] { replaceManifest(manifest.replace("\"format\": 1", "\"format\": 2")); }},
        {"manifest version bad",
         [&] { replaceManifest(manifest.replace("\"1.4.2\"", "\"1 4\"")); }},
        {"manifest size text",
         [&] { replaceManifest(manifest.replace("\"size\": 3000", "\"size\": \"3000\"")); }},
        {"manifest part name",
         [&] {
             replaceManifest(
                 manifest.replace("\"" + kImg.toUtf8() + "\"", "\"../" + kImg.toUtf8() + "\""));
         }},
        {"signature garbled", [&] { e[1].bytes = "untrusted comment: x\nnot base64\n"; }},
        {"not an archive", [&] { e.clear(); }},
    };
    cases.at(c)();
    if (c == QLatin1String("not an archive"))
        return QByteArray("this is not a release");
    return rawTarGz(e);
}

void TstReleaseFile::refusedOnOpen_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<ErrorCode>("code");
    QTest::addColumn<QString>("context");
    const auto row = [](const char *name, ErrorCode code, const QString &context) {
        QTest::newRow(name) << QString::fromLatin1(name) << code << context;
    };
    row("part changed", ErrorCode::ReleasePartHashMismatch, kImg);
    row("part shortened", ErrorCode::ReleasePartSizeMismatch, kBit);
    row("part missing", ErrorCode::ReleasePartMissing, kBit);
    row("dot-dot entry", ErrorCode::UnsafeEntryName, QStringLiteral("../x"));
    row("dot-dot inside", ErrorCode::UnsafeEntryName, QStringLiteral("a/../") + kImg);
    row("absolute entry", ErrorCode::UnsafeEntryName, QStringLiteral("/etc/x"));
    row("entry in folder", ErrorCode::UnsafeEntryName, QStringLiteral("fw/") + kImg);
    row("symlinked entry", ErrorCode::NotARegularFile, kImg);
    row("hard-linked entry", ErrorCode::NotARegularFile, kImg);
    row("folder entry", ErrorCode::NotARegularFile, QStringLiteral("fw/"));
    row("duplicate part", ErrorCode::DuplicateEntry, kImg);
    row("duplicate manifest", ErrorCode::DuplicateEntry, kManifestEntry);
    row("unexpected entry", ErrorCode::UnexpectedEntry, QStringLiteral("notes.txt"));
    row("no manifest", ErrorCode::ManifestMissing, QString());
    row("manifest missing version", ErrorCode::ManifestMissingField, QStringLiteral("version"));
    row("manifest missing parts", ErrorCode::ManifestMissingField, QStringLiteral("parts"));
    row("manifest missing products", ErrorCode::ManifestMissingField, QStringLiteral("productIds"));
    row("manifest missing sha", ErrorCode::ManifestMissingField, QStringLiteral("parts[0].sha256"));
    row("manifest format 2", ErrorCode::ManifestUnknownFormat, QStringLiteral("2"));
    row("manifest version bad", ErrorCode::ManifestBadField, QStringLiteral("version"));
    row("manifest size text", ErrorCode::ManifestBadField, QStringLiteral("parts[0].size"));
    row("manifest part name", ErrorCode::ManifestBadField, QStringLiteral("parts[0].file"));
    row("signature garbled", ErrorCode::SignatureMalformed,
        QStringLiteral("not the four lines of a signature"));
    // The reader's own message: any context.
    row("manifest not json", ErrorCode::ManifestNotJson, QStringLiteral("*"));
    row("manifest an array", ErrorCode::ManifestNotJson, QStringLiteral("not an object"));
    row("not an archive", ErrorCode::NotAnArchive, QStringLiteral("*"));
}

void TstReleaseFile::refusedOnOpen()
{
    QFETCH(QString, caseName);
    QFETCH(ErrorCode, code);
    QFETCH(QString, context);
    const Result<OpenedRelease> r = openRelease(build(caseName));
    QCOMPARE(errorCodeName(r.error.code()), errorCodeName(code));
    if (context != QLatin1String("*"))
        QCOMPARE(r.error.what(), context);
    QVERIFY(!r.error.what().isEmpty() || context.isEmpty());
    QVERIFY(r.value.parts.empty());
}

void TstReleaseFile::refusedForRun_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<bool>("requireSigned");
    QTest::addColumn<ErrorCode>("code");
    QTest::addColumn<int>("state");
    QTest::newRow("manifest changed after signing")
        << "notes" << false << ErrorCode::SignatureInvalid << int(SignatureState::Invalid);
    QTest::newRow("parts and hashes swapped after signing")
        << "swap" << false << ErrorCode::SignatureInvalid << int(SignatureState::Invalid);
    QTest::newRow("trusted comment changed")
        << "comment" << false << ErrorCode::TrustedCommentInvalid << int(SignatureState::Invalid);
    QTest::newRow("signature bytes changed")
        << "sigbytes" << false << ErrorCode::SignatureInvalid << int(SignatureState::Invalid);
    QTest::newRow("unknown key") << "other" << false << ErrorCode::UnknownKey
                                 << int(SignatureState::UnknownKey);
    QTest::newRow("unsigned, signature required")
        << "unsigned" << true << ErrorCode::ReleaseUnsigned << int(SignatureState::Unsigned);
    // The untrusted comment is covered by no signature: changing it changes nothing.
    QTest::newRow("untrusted comment changed")
        << "untrusted" << true << ErrorCode::None << int(SignatureState::Trusted);
}

void TstReleaseFile::refusedForRun()
{
    QFETCH(QString, caseName);
    QFETCH(bool, requireSigned);
    QFETCH(ErrorCode, code);
    QFETCH(int, state);
    QByteArray manifest = manifestBytes_;
    QByteArray sig = signature_;
    std::vector<PartInput> parts = parts_;
    if (caseName == QLatin1String("notes")) {
        manifest.replace("start-up hang", "start-up hang and more");
    } else if (caseName == QLatin1String("swap")) {
        parts[1].bytes = pattern("CY", 3000, 9); // another image, the manifest made to match
        const Result<Manifest> m = manifestFor(QStringLiteral("1.4.2"), {QStringLiteral("00f8")},
                                               parts, QStringLiteral("Fixes the start-up hang."));
        QVERIFY(m.ok());
        manifest = manifestJson(m.value);
    } else if (caseName == QLatin1String("comment")) {
        sig.replace(kComment, "board 1.4.3 approved");
    } else if (caseName == QLatin1String("sigbytes")) {
        QList<QByteArray> lines = sig.split('\n');
        QByteArray raw = QByteArray::fromBase64(lines[1]);
        raw[20] = char(raw[20] ^ 0x40);
        lines[1] = raw.toBase64();
        sig = lines.join('\n');
    } else if (caseName == QLatin1String("other")) {
        sig = signWithMinisign(dir_, otherKey_, manifest, QString::fromLatin1(kComment));
    } else if (caseName == QLatin1String("unsigned")) {
        sig.clear();
    } else if (caseName == QLatin1String("untrusted")) {
        sig.replace("untrusted comment: ", "untrusted comment: changed by someone ");
    }
    std::vector<RawEntry> e{{kManifestEntry.toUtf8(), manifest}};
    if (!sig.isEmpty())
        e.push_back({kSignatureEntry.toUtf8(), sig});
    for (const PartInput &p : parts)
        e.push_back({p.file.toUtf8(), p.bytes});
    const Result<OpenedRelease> r = openRelease(rawTarGz(e));
    QVERIFY2(r.ok(), qPrintable(errorCodeName(r.error.code())));
    const SignatureCheck check = checkSignature(r.value, ring_);
    QCOMPARE(int(check.state), state);
    const Error refusal = acceptForRun(check, requireSigned);
    QCOMPARE(errorCodeName(refusal.code()), errorCodeName(code));
    if (code != ErrorCode::ReleaseUnsigned && code != ErrorCode::None)
        QCOMPARE(refusal.what(), caseName == QLatin1String("other") ? otherKey_.keyId : key_.keyId);
    if (code != ErrorCode::None)
        QVERIFY(check.trustedComment.isEmpty()); // nothing vouches for it
}

void TstReleaseFile::sizeLimits_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<ErrorCode>("code");
    QTest::addColumn<QString>("context");
    QTest::newRow("part larger than the largest image")
        << "huge part" << ErrorCode::EntryTooLarge << kImg;
    QTest::newRow("unpacks past the limit (defaults)")
        << "bomb" << ErrorCode::TooMuchData << QStringLiteral("c");
    QTest::newRow("unpacks past the limit (small)")
        << "small total" << ErrorCode::TooMuchData << QStringLiteral("b");
    QTest::newRow("manifest larger than a manifest")
        << "huge manifest" << ErrorCode::EntryTooLarge << kManifestEntry;
    QTest::newRow("more entries than a release holds")
        << "many" << ErrorCode::TooManyEntries << QStringLiteral("4");
}

void TstReleaseFile::sizeLimits()
{
    QFETCH(QString, caseName);
    QFETCH(ErrorCode, code);
    QFETCH(QString, context);
    constexpr qint64 kMiB = 1 << 20;
    ReadLimits limits;
    QByteArray archive;
    if (caseName == QLatin1String("huge part")) {
        archive = gzipZeros(kImg.toUtf8(), kMaxPartBytes + 1);
    } else if (caseName == QLatin1String("bomb")) {
        // Each entry within the part limit, together past the total: a few
        // hundred kilobytes that would unpack to 180 MiB.
        const QByteArray zeros(60 * kMiB, '\0');
        archive = rawTarGz({{"a", zeros}, {"b", zeros}, {"c", zeros}});
        QVERIFY(archive.size() < 1 * kMiB);
    } else if (caseName == QLatin1String("small total")) {
        limits.maxPartBytes = 1000;
        limits.maxTotalBytes = 1500;
        archive = rawTarGz({{"a", QByteArray(900, 'x')}, {"b", QByteArray(900, 'y')}});
    } else if (caseName == QLatin1String("huge manifest")) {
        archive = gzipZeros(kManifestEntry.toUtf8(), kMaxManifestBytes + 1);
    } else {
        archive = rawTarGz({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
    }
    const Result<OpenedRelease> r = openRelease(archive, limits);
    QCOMPARE(errorCodeName(r.error.code()), errorCodeName(code));
    QCOMPARE(r.error.what(), context);
}

// release create never packs a signature that does not fit its manifest.
void TstReleaseFile::writeChecksTheSignature()
{
    const QByteArray byOther = signWithMinisign(dir_, otherKey_, manifestBytes_,
                                                QString::fromLatin1(kComment));
    QCOMPARE(writeRelease(manifest_, parts_, byOther, ring_).error.code(), ErrorCode::UnknownKey);

    Manifest changed = manifest_;
    changed.notes = QStringLiteral("other notes");
    const Result<QByteArray> r = writeRelease(changed, parts_, signature_, ring_);
    QCOMPARE(r.error.code(), ErrorCode::SignatureInvalid);
    QCOMPARE(r.error.what(), key_.keyId);
    QVERIFY(r.value.isEmpty());
}

// What a run sends: the parts in sending order, the release named, the key
// only when a trusted key signed it.
void TstReleaseFile::pinnedImagesForTheStation()
{
    const Result<QByteArray> file = writeRelease(manifest_, parts_, signature_, ring_);
    QVERIFY(file.ok());
    const Result<OpenedRelease> r = openRelease(file.value);
    QVERIFY(r.ok());
    using korvex::station::Part;
    korvex::station::PinnedImages images = korvex::station::pinnedImagesOf(
        r.value, checkSignature(r.value, ring_), "b.korvex");
    QCOMPARE(images.parts.size(), size_t(2));
    QVERIFY(images.parts[0].part == Part::Part1 && images.parts[1].part == Part::Part2);
    QCOMPARE(images.parts[0].path, QStringLiteral("b.korvex:") + kImg);
    QCOMPARE(images.parts[0].bytes, parts_[1].bytes);
    QCOMPARE(images.parts[1].sha256, sha256Hex(parts_[0].bytes));
    QCOMPARE(images.releaseVersion, QStringLiteral("1.4.2"));
    QCOMPARE(images.releaseSha256, sha256Hex(file.value));
    QCOMPARE(images.signingKeyId, key_.keyId);

    images = korvex::station::pinnedImagesOf(r.value, checkSignature(r.value, KeyRing()),
                                             "b.korvex");
    QVERIFY(images.signingKeyId.isEmpty()); // signed, but not by a key trusted here
}

// The refusals' machine names, which the README and the JSON schema publish.
void TstReleaseFile::codeNames_data()
{
    QTest::addColumn<ErrorCode>("code");
    QTest::addColumn<QString>("name");
    const std::pair<ErrorCode, const char *> names[] = {
        {ErrorCode::ReleaseUnreadable, "release-unreadable"},
        {ErrorCode::ReleaseTooLarge, "release-too-large"},
        {ErrorCode::NotAnArchive, "release-not-archive"},
        {ErrorCode::UnsafeEntryName, "release-unsafe-name"},
        {ErrorCode::NotARegularFile, "release-not-regular"},
        {ErrorCode::DuplicateEntry, "release-duplicate-entry"},
        {ErrorCode::UnexpectedEntry, "release-unexpected-entry"},
        {ErrorCode::TooManyEntries, "release-too-many-entries"},
        {ErrorCode::EntryTooLarge, "release-entry-too-large"},
        {ErrorCode::TooMuchData, "release-too-much-data"},
        {ErrorCode::ManifestMissing, "release-no-manifest"},
        {ErrorCode::ManifestNotJson, "release-manifest-json"},
        {ErrorCode::ManifestMissingField, "release-manifest-missing-field"},
        {ErrorCode::ManifestBadField, "release-manifest-bad-field"},
        {ErrorCode::ManifestUnknownFormat, "release-manifest-format"},
        {ErrorCode::ReleasePartMissing, "release-part-missing"},
        {ErrorCode::ReleasePartSizeMismatch, "release-part-size"},
        {ErrorCode::ReleasePartHashMismatch, "release-part-hash"},
        {ErrorCode::SignatureMalformed, "signature-malformed"},
        {ErrorCode::KeyMalformed, "key-malformed"},
        {ErrorCode::UnknownKey, "signature-unknown-key"},
        {ErrorCode::SignatureInvalid, "signature-invalid"},
        {ErrorCode::TrustedCommentInvalid, "signature-trusted-comment"},
        {ErrorCode::ReleaseUnsigned, "release-unsigned"},
        {ErrorCode::PolicyMalformed, "policy-malformed"},
        {ErrorCode::ReleaseWriteFailed, "release-write-failed"},
    };
    for (const auto &[code, name] : names)
        QTest::newRow(name) << code << QString::fromLatin1(name);
}

void TstReleaseFile::codeNames()
{
    QFETCH(ErrorCode, code);
    QTEST(korvex::errorCodeName(code), "name");
}

QTEST_GUILESS_MAIN(TstReleaseFile)
#include "tst_release_file.moc"
