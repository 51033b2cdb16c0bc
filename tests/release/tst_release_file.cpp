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

// Lets ErrorCode be a column type for addColumn and QFETCH. It has to stand at global scope, ahead
// of the first use.
Q_DECLARE_METATYPE(korvex::ErrorCode)

namespace {

// kImg is the file of Part1 and kBit that of Part2, as parts_ pairs them.
const QString kImg = QStringLiteral("board-1.4.2.img");
const QString kBit = QStringLiteral("board-1.4.2.bit");
// The trusted comment signed into signature_; the "comment" case finds it by this text in order to
// change it.
const QByteArray kComment = QByteArrayLiteral("board 1.4.2 approved");

// head followed by bytes that depend on position and seed, so contents repeat from run to run.
// With head "CY" and seed 1, byte 2 is 2 * 7 + 1 = 15; with seed 9 it is 23, which gives another
// image of the same size.
QByteArray pattern(const QByteArray &head, int size, int seed)
{
    QByteArray b = head;
    while (b.size() < size)
        b.append(char((b.size() * 7 + seed) & 0xFF));
    return b;
}

// An archive of one entry full of zeros, which shrinks to a small fraction under gzip, so a limit
// on unpacked size can be passed with a small input.
QByteArray gzipZeros(const QByteArray &name, qint64 bytes)
{
    return rawTarGz({{name, QByteArray(bytes, '\0')}});
}

} // namespace

// initTestCase makes one good release, and the tests work on copies of its pieces, so they do not
// depend on one another. A release goes through three stages: openRelease judges the archive, the
// manifest and the form of the signature, checkSignature compares the signature with a key ring,
// and acceptForRun or acceptRelease decides whether it may be used. The tests are split along
// those stages, because a release can open well and still be refused later.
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
    void zeroBlocksAfterTheTar();
    void duplicateKeys_data();
    void duplicateKeys();
    void releaseRules_data();
    void releaseRules();
    void releaseVersionOrder_data();
    void releaseVersionOrder();
    void pinnedImagesForTheStation();

private:
    // The good release's entries, in archive order, as raw entries.
    std::vector<RawEntry> goodEntries(const QByteArray &manifestBytes,
                                      const QByteArray &signature) const;
    // The bytes given to openRelease for one row of refusedOnOpen_data.
    QByteArray build(const QString &caseName) const;

    QTemporaryDir dir_;
    // otherKey_ is never added to ring_, so what it signs is a correct signature by an unknown
    // key.
    KeyPair key_, otherKey_;
    KeyRing ring_;
    // Index 0 is Part2 (kBit) and index 1 is Part1 (kImg), the reverse of the sending order.
    std::vector<PartInput> parts_;
    Manifest manifest_;
    // manifestBytes_ is the exact JSON that signature_ covers; a change of a single byte makes the
    // two disagree.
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
    // The file path goes in as the key's source and comes back as keySource in signedReleaseOpens.
    ring_.add(pub.value, key_.publicKeyFile);
    // Part2 is put first so that signedReleaseOpens can tell sorted parts from parts kept in input
    // order. The length 2 is given for the head because its zero byte would otherwise end the
    // string.
    parts_ = {{kPart2Name, kBit, pattern(QByteArray("\xFF\x00", 2), 5000, 3)},
              {kPart1Name, kImg, pattern("CY", 3000, 1)}};
    // The manifest takes its sizes and hashes from parts_, so any later change to a part's bytes
    // alone contradicts it.
    const Result<Manifest> m = manifestFor(QStringLiteral("1.4.2"), {QStringLiteral("00f8")},
                                           parts_, QStringLiteral("Fixes the start-up hang."));
    QVERIFY(m.ok());
    manifest_ = m.value;
    manifestBytes_ = manifestJson(manifest_);
    signature_ = signWithMinisign(dir_, key_, manifestBytes_, QString::fromLatin1(kComment));
    QVERIFY2(!signature_.isEmpty(), "minisign -S failed");
}

// With a signature the order is manifest 0, signature 1, kImg 2, kBit 3, and build() edits entries
// by these positions. Without one, both parts move up by one place.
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
    QTest::newRow("legacy (Ed): refused") << true;
}

void TstReleaseFile::signedReleaseOpens()
{
    QFETCH(bool, legacy);
    const QByteArray sig = signWithMinisign(dir_, key_, manifestBytes_,
                                            QString::fromLatin1(kComment), legacy);
    QVERIFY(!sig.isEmpty());
    // writeRelease gets the key ring because it checks the signature itself before packing.
    const Result<QByteArray> file = writeRelease(manifest_, parts_, sig, ring_);
    if (legacy) { // release create packs only the prehashed form
        QCOMPARE(errorCodeName(file.error.code()), errorCodeName(ErrorCode::SignatureNotPrehashed));
        return;
    }
    QVERIFY2(file.ok(), qPrintable(file.error.message()));
    QVERIFY(writeAll(dir_.filePath(QStringLiteral("board.korvex")), file.value));

    // This test goes through a file on disk; the others open the archive from memory with
    // openRelease.
    const Result<OpenedRelease> r = openReleaseFile(dir_.filePath(QStringLiteral("board.korvex")));
    QVERIFY2(r.ok(),
             qPrintable(errorCodeName(r.error.code()) + QLatin1Char(' ') + r.error.message()));
    QCOMPARE(r.value.manifest.version, QStringLiteral("1.4.2"));
    QCOMPARE(r.value.manifest.productIds, QStringList{QStringLiteral("00f8")});
    QCOMPARE(r.value.manifest.notes, QStringLiteral("Fixes the start-up hang."));
    // The hash is that of the whole release file, not of its manifest or parts.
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
    // true demands a signature, the stricter of the two settings.
    QVERIFY(acceptForRun(check, true).ok());
}

void TstReleaseFile::unsignedRelease()
{
    // An empty signature makes an unsigned release, and that alone is no error when writing or
    // opening. Whether it may be used depends on the flag given to acceptForRun below.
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
    // A fresh copy for each call, with the positions set by goodEntries: 0 manifest, 1 signature,
    // 2 kImg, 3 kBit.
    std::vector<RawEntry> e = goodEntries(manifestBytes_, signature_);
    // QByteArray::replace changes this copy in place and returns it. Only one case runs per call,
    // so edits do not pile up.
    QByteArray manifest = manifestBytes_;
    const auto replaceManifest = [&e](const QByteArray &bytes) { e[0].bytes = bytes; };
    // The map is built on each call but only the chosen function runs, so minisign is started for
    // "signature legacy" alone. An edit that does not suit the entries, such as another container,
    // is left empty here and made after the lookup.
    const std::map<QString, std::function<void()>> cases{
        {"part changed", [&] { e[2].bytes[100] = char(e[2].bytes[100] ^ 1); }},
        {"part shortened", [&] { e[3].bytes.chop(1); }},
        {"part missing", [&] { e.pop_back(); }},
        {"dot-dot entry",
         [&] {
             // Added behind a complete release, so the name is the one thing that can cause the
             // refusal.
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
             // The link carries the name of an expected part, so the name check passes and the
             // entry's type has to decide.
             e[2] = {kImg.toUtf8(), {}, T::Symlink, "/etc/passwd"};
         }},
        {"hard-linked entry",
         [&] {
             // rawTar writes this with the regular-file type; the link target is what sets it
             // apart, so looking at the file type alone is not enough.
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
             // The quotes are part of the search text, so the name changes as a whole JSON string.
             // The archive's entry keeps its good name; only the manifest asks for "../".
             replaceManifest(
                 manifest.replace("\"" + kImg.toUtf8() + "\"", "\"../" + kImg.toUtf8() + "\""));
         }},
        {"signature garbled", [&] { e[1].bytes = "untrusted comment: x\nnot base64\n"; }},
        {"signature legacy",
         [&] {
             // Made with the right key over the right bytes, so the form of the signature is the
             // sole difference.
             e[1].bytes = signWithMinisign(dir_, key_, manifestBytes_,
                                           QString::fromLatin1(kComment), true);
         }},
        {"manifest key twice",
         [&] {
             // Both values are equal: a repeated key is refused even when the two readings would
             // agree.
             replaceManifest(manifest.replace("\"format\": 1,", "\"format\": 1, \"format\": 1,"));
         }},
        {"manifest key twice, escaped",
         [&] {
             replaceManifest(manifest
                                 .replace("\"format\": 1,",
                                          "\"version\": \"9.9\", \"\\u0076ersion\": \"1.4.2\", "
                                          "\"format\": 1,")
                                 .replace("\"version\": \"1.4.2\"", "\"notes2\": \"\""));
         }},
        {"part key twice",
         [&] {
             // 3000 is the size of kImg, the manifest's first part, hence the path parts[0].size
             // expected for this row.
             replaceManifest(manifest.replace("\"size\": 3000", "\"size\": 3000, \"size\": 3000"));
         }},
        {"not an archive", [&] { e.clear(); }},
        {"tar without gzip", [] {}},
        {"data after the gzip stream", [] {}},
        {"second gzip stream", [] {}},
        {"data after the tar", [] {}},
        {"second tar", [] {}},
    };
    // at() throws for a name that is not in the map, so each row of refusedOnOpen_data needs an
    // entry here with exactly the same text, even when the change is made below.
    cases.at(c)();
    if (c == QLatin1String("not an archive"))
        return QByteArray("this is not a release");
    if (c == QLatin1String("tar without gzip"))
        return rawTar(e, false);
    if (c == QLatin1String("data after the gzip stream"))
        return rawTarGz(e) + QByteArray("x");
    // The gzip format allows several streams in a row, and many readers join them, so a second
    // archive could follow unnoticed.
    if (c == QLatin1String("second gzip stream"))
        return rawTarGz(e) + rawTarGz({{"notes.txt", "a second archive"}});
    // A zero block after a tar is allowed, so the stray byte is put behind one: a check that stops
    // at the first zero block would miss it.
    if (c == QLatin1String("data after the tar"))
        return gzipBytes(rawTar(e, false) + QByteArray(512, '\0') + QByteArray("x"));
    // Both tars are in one gzip stream. A tar reader stops at the first one's end blocks and would
    // not see the second.
    if (c == QLatin1String("second tar"))
        return gzipBytes(rawTar(e, false) + rawTar({{"notes.txt", "a second archive"}}, false));
    return rawTarGz(e);
}

void TstReleaseFile::refusedOnOpen_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<ErrorCode>("code");
    QTest::addColumn<QString>("context");
    // The row's name is also the case name handed to build(), so the two cannot drift apart.
    const auto row = [](const char *name, ErrorCode code, const QString &context) {
        QTest::newRow(name) << QString::fromLatin1(name) << code << context;
    };
    // One bit is flipped and the size stays 3000, so only the hash can show it.
    row("part changed", ErrorCode::ReleasePartHashMismatch, kImg);
    // One byte is cut, 4999 instead of 5000. The hash is wrong as well, but the size is what has
    // to be reported.
    row("part shortened", ErrorCode::ReleasePartSizeMismatch, kBit);
    row("part missing", ErrorCode::ReleasePartMissing, kBit);
    row("dot-dot entry", ErrorCode::UnsafeEntryName, QStringLiteral("../x"));
    row("dot-dot inside", ErrorCode::UnsafeEntryName, QStringLiteral("a/../") + kImg);
    row("absolute entry", ErrorCode::UnsafeEntryName, QStringLiteral("/etc/x"));
    row("entry in folder", ErrorCode::UnsafeEntryName, QStringLiteral("fw/") + kImg);
    row("symlinked entry", ErrorCode::NotARegularFile, kImg);
    row("hard-linked entry", ErrorCode::NotARegularFile, kImg);
    // The entry is named "fw"; libarchive adds the slash when it writes a folder into a tar.
    row("folder entry", ErrorCode::NotARegularFile, QStringLiteral("fw/"));
    row("duplicate part", ErrorCode::DuplicateEntry, kImg);
    row("duplicate manifest", ErrorCode::DuplicateEntry, kManifestEntry);
    // kBit was renamed, so a part is missing too; the unexpected name is the error that has to
    // come out.
    row("unexpected entry", ErrorCode::UnexpectedEntry, QStringLiteral("notes.txt"));
    row("no manifest", ErrorCode::ManifestMissing, QString());
    row("manifest missing version", ErrorCode::ManifestMissingField, QStringLiteral("version"));
    row("manifest missing parts", ErrorCode::ManifestMissingField, QStringLiteral("parts"));
    row("manifest missing products", ErrorCode::ManifestMissingField, QStringLiteral("productIds"));
    // The edit renames the key in both parts, and the first one is reported.
    row("manifest missing sha", ErrorCode::ManifestMissingField, QStringLiteral("parts[0].sha256"));
    row("manifest format 2", ErrorCode::ManifestUnknownFormat, QStringLiteral("2"));
    row("manifest version bad", ErrorCode::ManifestBadField, QStringLiteral("version"));
    row("manifest size text", ErrorCode::ManifestBadField, QStringLiteral("parts[0].size"));
    row("manifest part name", ErrorCode::ManifestBadField, QStringLiteral("parts[0].file"));
    row("signature garbled", ErrorCode::SignatureMalformed,
        QStringLiteral("not the four lines of a signature"));
    row("signature legacy", ErrorCode::SignatureNotPrehashed, key_.keyId);
    // One reading of what was signed: no key twice, at any level.
    row("manifest key twice", ErrorCode::ManifestDuplicateKey, QStringLiteral("format"));
    row("manifest key twice, escaped", ErrorCode::ManifestDuplicateKey, QStringLiteral("version"));
    row("part key twice", ErrorCode::ManifestDuplicateKey, QStringLiteral("parts[0].size"));
    row("tar without gzip", ErrorCode::NotAnArchive, QStringLiteral("not gzip-compressed"));
    row("data after the gzip stream", ErrorCode::ArchiveTrailingData,
        QStringLiteral("after the gzip stream"));
    row("second gzip stream", ErrorCode::ArchiveTrailingData,
        QStringLiteral("after the gzip stream"));
    row("data after the tar", ErrorCode::ArchiveTrailingData,
        QStringLiteral("after the tar archive"));
    row("second tar", ErrorCode::ArchiveTrailingData, QStringLiteral("after the tar archive"));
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
    // An empty text is accepted only from a row that expects one; the "*" rows thereby still
    // require some text.
    QVERIFY(!r.error.what().isEmpty() || context.isEmpty());
    // No parts may come back with an error, so a caller that overlooks it has nothing to send.
    QVERIFY(r.value.parts.empty());
}

// These releases all open without error; what is wrong shows only against the key ring. The rows
// with a damaged signature pass false for requireSigned: a signature that is present but does not
// fit is refused even where an unsigned release would be allowed.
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
        // The notes change but the JSON, sizes and hashes still agree, so opening succeeds and the
        // signature is what fails.
        manifest.replace("start-up hang", "start-up hang and more");
    } else if (caseName == QLatin1String("swap")) {
        parts[1].bytes = pattern("CY", 3000, 9); // another image, the manifest made to match
        const Result<Manifest> m = manifestFor(QStringLiteral("1.4.2"), {QStringLiteral("00f8")},
                                               parts, QStringLiteral("Fixes the start-up hang."));
        QVERIFY(m.ok());
        manifest = manifestJson(m.value);
    } else if (caseName == QLatin1String("comment")) {
        // Only the comment's text changes, at the same length; the signature of the manifest still
        // fits, so the code is the comment's own.
        sig.replace(kComment, "board 1.4.3 approved");
    } else if (caseName == QLatin1String("sigbytes")) {
        QList<QByteArray> lines = sig.split('\n');
        QByteArray raw = QByteArray::fromBase64(lines[1]);
        // Bytes 0 to 9 are the algorithm and the key id, so index 20 lies inside the signature.
        // The key is still found, and one flipped bit makes the check fail.
        raw[20] = char(raw[20] ^ 0x40);
        lines[1] = raw.toBase64();
        sig = lines.join('\n');
    } else if (caseName == QLatin1String("other")) {
        sig = signWithMinisign(dir_, otherKey_, manifest, QString::fromLatin1(kComment));
    } else if (caseName == QLatin1String("unsigned")) {
        sig.clear();
    } else if (caseName == QLatin1String("untrusted")) {
        // The line keeps its required beginning, so the signature still parses.
        sig.replace("untrusted comment: ", "untrusted comment: changed by someone ");
    }
    // Packed by hand because writeRelease refuses signatures that do not fit, as
    // writeChecksTheSignature shows.
    std::vector<RawEntry> e{{kManifestEntry.toUtf8(), manifest}};
    if (!sig.isEmpty())
        e.push_back({kSignatureEntry.toUtf8(), sig});
    // Here kBit comes before kImg in the archive, and opening has to accept that order too.
    for (const PartInput &p : parts)
        e.push_back({p.file.toUtf8(), p.bytes});
    const Result<OpenedRelease> r = openRelease(rawTarGz(e));
    QVERIFY2(r.ok(), qPrintable(errorCodeName(r.error.code())));
    const SignatureCheck check = checkSignature(r.value, ring_);
    QCOMPARE(int(check.state), state);
    const Error refusal = acceptForRun(check, requireSigned);
    QCOMPARE(errorCodeName(refusal.code()), errorCodeName(code));
    // The refusal names the key that the signature claims, which in the "other" case is otherKey_.
    // An unsigned release has no key to name.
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
    // Refused while unpacking the gzip stream, before any entry is read.
    QTest::newRow("unpacks past the limit (defaults)")
        << "bomb" << ErrorCode::TooMuchData << QStringLiteral("gzip");
    // The limits are 1000 for a part and 1500 in total. Each entry has 900 bytes, so "a" fits, and
    // "b" brings the sum to 1800 and is the one named.
    QTest::newRow("unpacks past the limit (small)")
        << "small total" << ErrorCode::TooMuchData << QStringLiteral("b");
    QTest::newRow("manifest larger than a manifest")
        << "huge manifest" << ErrorCode::EntryTooLarge << kManifestEntry;
    // Five entries are given, while a full release has four: manifest, signature and two parts.
    QTest::newRow("more entries than a release holds")
        << "many" << ErrorCode::TooManyEntries << QStringLiteral("4");
}

void TstReleaseFile::sizeLimits()
{
    QFETCH(QString, caseName);
    QFETCH(ErrorCode, code);
    QFETCH(QString, context);
    constexpr qint64 kMiB = 1 << 20;
    // The defaults apply unless a case sets its own limits; only "small total" does.
    ReadLimits limits;
    QByteArray archive;
    if (caseName == QLatin1String("huge part")) {
        // One byte past the limit, so a comparison that is off by one would show.
        archive = gzipZeros(kImg.toUtf8(), kMaxPartBytes + 1);
    } else if (caseName == QLatin1String("bomb")) {
        // Each entry within the part limit, together past the total: a few
        // hundred kilobytes that would unpack to 180 MiB.
        const QByteArray zeros(60 * kMiB, '\0');
        archive = rawTarGz({{"a", zeros}, {"b", zeros}, {"c", zeros}});
        // Makes sure that the refusal comes from the unpacked size and not from the size of the
        // input.
        QVERIFY(archive.size() < 1 * kMiB);
    } else if (caseName == QLatin1String("small total")) {
        limits.maxPartBytes = 1000;
        limits.maxTotalBytes = 1500;
        archive = rawTarGz({{"a", QByteArray(900, 'x')}, {"b", QByteArray(900, 'y')}});
    } else if (caseName == QLatin1String("huge manifest")) {
        archive = gzipZeros(kManifestEntry.toUtf8(), kMaxManifestBytes + 1);
    } else {
        // None of these names belongs to a release either, but the number of entries is the error
        // to be reported.
        archive = rawTarGz({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
    }
    const Result<OpenedRelease> r = openRelease(archive, limits);
    QCOMPARE(errorCodeName(r.error.code()), errorCodeName(code));
    QCOMPARE(r.error.what(), context);
}

// release create never packs a signature that does not fit its manifest.
void TstReleaseFile::writeChecksTheSignature()
{
    // A correct signature of the right bytes, refused because its key is not in ring_.
    const QByteArray byOther = signWithMinisign(dir_, otherKey_, manifestBytes_,
                                                QString::fromLatin1(kComment));
    QCOMPARE(writeRelease(manifest_, parts_, byOther, ring_).error.code(), ErrorCode::UnknownKey);

    // The new notes give other manifest bytes than those signed, so the good signature no longer
    // fits.
    Manifest changed = manifest_;
    changed.notes = QStringLiteral("other notes");
    const Result<QByteArray> r = writeRelease(changed, parts_, signature_, ring_);
    QCOMPARE(r.error.code(), ErrorCode::SignatureInvalid);
    QCOMPARE(r.error.what(), key_.keyId);
    QVERIFY(r.value.isEmpty());
}

// What a run sends: the parts in sending order, the release named, the key
// only when a trusted key signed it.
// The zero blocks that end a tar (and a record's padding) are the tar's own.
void TstReleaseFile::zeroBlocksAfterTheTar()
{
    const QByteArray tar = rawTar(goodEntries(manifestBytes_, signature_), false);
    // 10240 zeros are 20 more tar blocks, on top of the end blocks that the tar already has. With
    // a byte other than zero among them this would be trailing data, as in the case "data after
    // the tar".
    const Result<OpenedRelease> r = openRelease(gzipBytes(tar + QByteArray(10240, '\0')));
    QVERIFY2(r.ok(),
             qPrintable(errorCodeName(r.error.code()) + QLatin1Char(' ') + r.error.message()));
    QCOMPARE(r.value.parts.size(), size_t(2));
}

void TstReleaseFile::duplicateKeys_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("duplicate"); // its path; empty: none
    QTest::newRow("none") << QByteArray(R"({"a": 1, "b": {"a": 2}, "c": [{"a": 3}, {"a": 4}]})")
                          << QString();
    QTest::newRow("top level") << QByteArray(R"({"a": 1, "b": 2, "a": 3})") << QStringLiteral("a");
    // Paths join object keys with dots and add an array index in brackets; here the repeated z is
    // inside y inside a.
    QTest::newRow("nested object")
        << QByteArray(R"({"a": {"x": 1, "y": {"z": 1, "z": 2}}})") << QStringLiteral("a.y.z");
    QTest::newRow("in an array") << QByteArray(R"({"p": [{"s": 1}, {"s": 1, "s": 2}]})")
                                 << QStringLiteral("p[1].s");
    // p[1] is the second element, because the first is an empty array that still counts; [0] is
    // the object within it.
    QTest::newRow("array in an array")
        << QByteArray(R"({"p": [[], [{"k": 0, "k": 0}]]})") << QStringLiteral("p[1][0].k");
    QTest::newRow("escaped spelling")
        << QByteArray(R"({"size": 1, "\u0073ize": 2})") << QStringLiteral("size");
    // The UTF-8 bytes and the escaped pair d83d de00 both stand for U+1F600, so the two halves
    // must be joined before keys are compared.
    QTest::newRow("surrogate pair spelling")
        << QByteArray("{\"\xF0\x9F\x98\x80\": 1, \"\\ud83d\\ude00\": 2}")
        << QString::fromUtf8("\xF0\x9F\x98\x80");
    // The value of "a" contains text that looks like a key, and the array repeats a string;
    // neither is a key.
    QTest::newRow("key text in a value")
        << QByteArray(R"({"a": "\"a\": 1, \"a\"", "b": ["a", "a"]})") << QString();
    QTest::newRow("escaped quote in a key")
        << QByteArray(R"({"a\"b": 1, "a\u0022b": 2})") << QStringLiteral("a\"b");
    // Keys are compared within one object only, so siblings may share them.
    QTest::newRow("same key in sibling objects")
        << QByteArray(R"([{"a": 1}, {"a": 1}])") << QString();
}

void TstReleaseFile::duplicateKeys()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, duplicate);
    // Each row has to be JSON that Qt reads. It takes repeated keys without complaint, which is
    // why a search of the raw text is needed.
    QVERIFY(QJsonDocument::fromJson(json).isObject() || QJsonDocument::fromJson(json).isArray());
    const Error e = findDuplicateKey(json);
    QCOMPARE(e.ok(), duplicate.isEmpty());
    if (!e.ok()) {
        QCOMPARE(errorCodeName(e.code()), errorCodeName(ErrorCode::ManifestDuplicateKey));
        QCOMPARE(e.what(), duplicate);
    }
}

// The site's rule, as every front end applies it, on the good release (1.4.2,
// signed by key_).
void TstReleaseFile::releaseRules_data()
{
    // The key is new in each run, so rows write @ID@ for its id and @id@ for the lower-case form;
    // releaseRules fills them in.
    QTest::addColumn<QString>("policyText");
    QTest::addColumn<bool>("signedRelease");
    QTest::addColumn<ErrorCode>("code");
    QTest::addColumn<QString>("detail");
    const auto row = [](const char *name, const char *policy, bool signedRelease, ErrorCode code,
                        const QString &detail = {}) {
        QTest::newRow(name) << QString::fromLatin1(policy) << signedRelease << code << detail;
    };
    row("no policy", "", true, ErrorCode::None);
    row("no policy, unsigned", "", false, ErrorCode::None);
    row("require-signed, unsigned", "require-signed = yes", false, ErrorCode::ReleaseUnsigned);
    // The detail gives the release's version first and the required one second.
    row("min-version older", "min-version = 1.4.3", true, ErrorCode::ReleaseTooOld,
        QStringLiteral("1.4.2 1.4.3"));
    // As numbers 4 is less than 10, so 1.4.2 is older; compared as text, "4" would come after "1".
    row("min-version numeric, not text", "min-version = 1.10", true, ErrorCode::ReleaseTooOld,
        QStringLiteral("1.4.2 1.10"));
    row("min-version same", "min-version = 1.4.2", true, ErrorCode::None);
    row("min-version same, missing part is 0", "min-version = 1.4.2.0", true, ErrorCode::None);
    row("min-version older major", "min-version = 1", true, ErrorCode::None);
    row("min-version leading zeros", "min-version = 01.004.2", true, ErrorCode::None);
    row("min-version newer", "min-version = 1.4.1", true, ErrorCode::None);
    row("min-version, unsigned too", "min-version = 2", false, ErrorCode::ReleaseTooOld,
        QStringLiteral("1.4.2 2"));
    row("revoked key", "revoked-keys = 1, @ID@", true, ErrorCode::RevokedKey,
        QStringLiteral("@ID@"));
    // Case does not matter in the policy, but the refusal shows the id in upper case.
    row("revoked key, lower case", "revoked-keys = @id@", true, ErrorCode::RevokedKey,
        QStringLiteral("@ID@"));
    row("another key revoked", "revoked-keys = 1234", true, ErrorCode::None);
    // The release breaks both rules, being older than 9 as well, and the revoked key is the one
    // reported.
    row("revoked key beats min-version", "min-version = 9\nrevoked-keys = @ID@", true,
        ErrorCode::RevokedKey, QStringLiteral("@ID@"));
}

void TstReleaseFile::releaseRules()
{
    QFETCH(QString, policyText);
    QFETCH(bool, signedRelease);
    QFETCH(ErrorCode, code);
    QFETCH(QString, detail);
    // The replacement is case-sensitive, so the two placeholders do not disturb each other.
    policyText.replace(QStringLiteral("@id@"), key_.keyId.toLower());
    policyText.replace(QStringLiteral("@ID@"), key_.keyId);
    detail.replace(QStringLiteral("@ID@"), key_.keyId);
    const Result<Policy> policy = parsePolicy(policyText.toUtf8());
    QVERIFY2(policy.ok(), qPrintable(policy.error.message()));
    const Result<QByteArray> file = writeRelease(manifest_, parts_,
                                                 signedRelease ? signature_ : QByteArray(), ring_);
    QVERIFY(file.ok());
    const Result<OpenedRelease> r = openRelease(file.value);
    QVERIFY(r.ok());
    const SignatureCheck check = checkSignature(r.value, ring_);
    // false means the caller itself does not ask for a signature, so the refusal of the unsigned
    // row has to come from the policy.
    const Error e = acceptRelease(r.value, check, policy.value, false);
    QCOMPARE(errorCodeName(e.code()), errorCodeName(code));
    QCOMPARE(e.what(), detail);
}

void TstReleaseFile::releaseVersionOrder_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("minVersion");
    QTest::addColumn<ErrorCode>("code");
    QTest::newRow("1.9 < 1.10") << "1.9"
                                << "1.10" << ErrorCode::ReleaseTooOld;
    QTest::newRow("1.10 > 1.9") << "1.10"
                                << "1.9" << ErrorCode::None;
    QTest::newRow("2 > 1.99.99") << "2"
                                 << "1.99.99" << ErrorCode::None;
    QTest::newRow("1.4 = 1.4.0") << "1.4"
                                 << "1.4.0" << ErrorCode::None;
    QTest::newRow("1.4 < 1.4.0.1") << "1.4"
                                   << "1.4.0.1" << ErrorCode::ReleaseTooOld;
    // The first numbers differ by 1 at 17 and 18 digits. As doubles both would round to the same
    // value, and then 1 against 9 would wrongly make the release too old.
    QTest::newRow("long numbers") << "100000000000000000.1"
                                  << "99999999999999999.9" << ErrorCode::None;
    QTest::newRow("a suffix cannot be ordered") << "1.5-rc1"
                                                << "1.4" << ErrorCode::ReleaseVersionUnordered;
    QTest::newRow("letters cannot be ordered") << "v2"
                                               << "1.4" << ErrorCode::ReleaseVersionUnordered;
    // manifestFor accepts such a version; it is refused only once a minimum asks for an order.
    QTest::newRow("an empty part cannot be ordered") << "1..5"
                                                     << "1.4" << ErrorCode::ReleaseVersionUnordered;
}

void TstReleaseFile::releaseVersionOrder()
{
    QFETCH(QString, version);
    QFETCH(QString, minVersion);
    QFETCH(ErrorCode, code);
    const Result<Manifest> m = manifestFor(version, {QStringLiteral("00f8")}, parts_, {});
    QVERIFY2(m.ok(), qPrintable(m.error.message()));
    // The version rule is tested on unsigned releases, so no signature has to be made for each
    // version.
    const Result<OpenedRelease> r = openRelease(writeRelease(m.value, parts_, {}, ring_).value);
    QVERIFY(r.ok());
    Policy policy;
    policy.minVersion = minVersion;
    // Checks the row itself: with a minimum that can be ordered, ReleaseVersionUnordered can only
    // be about the release's version.
    QVERIFY(isOrderedVersion(minVersion));
    const Error e = acceptRelease(r.value, checkSignature(r.value, ring_), policy, false);
    QCOMPARE(errorCodeName(e.code()), errorCodeName(code));
}

void TstReleaseFile::pinnedImagesForTheStation()
{
    const Result<QByteArray> file = writeRelease(manifest_, parts_, signature_, ring_);
    QVERIFY(file.ok());
    const Result<OpenedRelease> r = openRelease(file.value);
    QVERIFY(r.ok());
    using korvex::station::Part;
    // The last argument is the name used for the release in the images' paths, as in
    // "b.korvex:board-1.4.2.img".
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

    // The same release against an empty key ring: the images are still made, but the key id in the
    // signature is not passed on.
    images = korvex::station::pinnedImagesOf(r.value, checkSignature(r.value, KeyRing()),
                                             "b.korvex");
    QVERIFY(images.signingKeyId.isEmpty()); // signed, but not by a key trusted here
}

// The refusals' machine names, which the README and the JSON schema publish.
void TstReleaseFile::codeNames_data()
{
    QTest::addColumn<ErrorCode>("code");
    QTest::addColumn<QString>("name");
    // Written out by hand and not taken from errorCodeName, so that renaming a published code
    // fails here.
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
    // QTEST compares with the "name" column of the current row.
    QTEST(korvex::errorCodeName(code), "name");
}

QTEST_GUILESS_MAIN(TstReleaseFile)
#include "tst_release_file.moc"
