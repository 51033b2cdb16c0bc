// minisign's key and signature files read from their public description, and
// checked against what the minisign program itself writes.
#include <QtTest>

#include "release/minisign.h"
#include "tests/release/release_fixture.h"

using korvex::Error;
using korvex::ErrorCode;
using korvex::Result;
using namespace korvex::release;
using namespace korvex::release::test;

// One key pair and one signature from the minisign program are the good data for the whole class.
// initTestCase makes them before any data function runs, and the malformed rows are cut from their
// text, so each row differs from an accepted file in one respect. If initTestCase fails, QtTest
// runs none of the tests.
class TstMinisign : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void keyIdAsMinisignShowsIt();
    void verifiesWhatMinisignSigned_data();
    void verifiesWhatMinisignSigned();
    void malformedKey_data();
    void malformedKey();
    void malformedSignature_data();
    void malformedSignature();

private:
    QTemporaryDir dir_;
    KeyPair key_;
    PublicKey pub_;
    // The whole public key file: comment line, base64 line and final newline.
    QByteArray keyText_;
    // The four-line signature of kMessage, with the trusted comment "approved".
    QByteArray signature_;
};

namespace {
const QByteArray kMessage = QByteArrayLiteral("{\"version\": \"1.0\"}\n");
}

// Parsing the untouched key here also shows that the rows of malformedKey fail because of their
// change.
void TstMinisign::initTestCase()
{
    QVERIFY(dir_.isValid());
    key_ = makeKeyPair(dir_, QStringLiteral("k"));
    QVERIFY2(!key_.keyId.isEmpty(), "minisign -G failed");
    keyText_ = readAll(key_.publicKeyFile);
    const Result<PublicKey> pub = parsePublicKey(keyText_);
    QVERIFY(pub.ok());
    pub_ = pub.value;
    signature_ = signWithMinisign(dir_, key_, kMessage, QStringLiteral("approved"));
    QVERIFY(!signature_.isEmpty());
}

void TstMinisign::keyIdAsMinisignShowsIt()
{
    // The id is stored with its low byte first and shown as a number, high byte first.
    QCOMPARE(keyIdText(pub_.keyId), key_.keyId);
    // Key ids seen from minisign -G: its number, without leading zeros.
    QCOMPARE(keyIdText(QByteArray::fromHex("50df228d0f88d4af")),
             QStringLiteral("AFD4880F8D22DF50"));
    // Reversed, these bytes read 01 49 EA B8 FF D6 1A A8, and the zero in front is dropped,
    // leaving 15 digits.
    QCOMPARE(keyIdText(QByteArray::fromHex("a81ad6ffb8ea4901")), QStringLiteral("149EAB8FFD61AA8"));
    QCOMPARE(keyIdText(QByteArray(kKeyIdBytes, '\0')), QStringLiteral("0"));
    const Result<MinisignSignature> sig = parseSignature(signature_);
    QVERIFY(sig.ok());
    QCOMPARE(sig.value.keyId, pub_.keyId);
    QCOMPARE(sig.value.trustedComment, QByteArray("approved"));
}

// What is signed is the same in each row: kMessage with the comment "approved". The columns
// verified and comment hold what is checked against that signature afterwards.
void TstMinisign::verifiesWhatMinisignSigned_data()
{
    QTest::addColumn<bool>("legacy");
    QTest::addColumn<QByteArray>("verified");
    QTest::addColumn<QString>("comment");
    QTest::addColumn<int>("code");
    const QString ok = QStringLiteral("approved");
    QTest::newRow("hashed, intact") << false << kMessage << ok << int(ErrorCode::None);
    // The legacy form is refused as it is read, whatever it signs.
    QTest::newRow("legacy, intact")
        << true << kMessage << ok << int(ErrorCode::SignatureNotPrehashed);
    QTest::newRow("hashed, message changed") << false << QByteArray("{\"version\": \"1.1\"}\n")
                                             << ok << int(ErrorCode::SignatureInvalid);
    QTest::newRow("legacy, message changed") << true << QByteArray("{\"version\": \"1.1\"}\n") << ok
                                             << int(ErrorCode::SignatureNotPrehashed);
    QTest::newRow("hashed, empty message")
        << false << QByteArray() << ok << int(ErrorCode::SignatureInvalid);
    // The message's own signature still fits here; the comment is covered by the second, global
    // signature, hence a code of its own.
    QTest::newRow("hashed, comment changed") << false << kMessage << QStringLiteral("approved!")
                                             << int(ErrorCode::TrustedCommentInvalid);
    QTest::newRow("legacy, comment changed")
        << true << kMessage << QStringLiteral("Approved") << int(ErrorCode::SignatureNotPrehashed);
}

void TstMinisign::verifiesWhatMinisignSigned()
{
    QFETCH(bool, legacy);
    QFETCH(QByteArray, verified);
    QFETCH(QString, comment);
    QFETCH(int, code);
    const QByteArray text = signWithMinisign(dir_, key_, kMessage, QStringLiteral("approved"),
                                             legacy);
    QVERIFY(!text.isEmpty());
    Result<MinisignSignature> sig = parseSignature(text);
    // Parsing already fails for this form, so the changed messages and comments of the legacy rows
    // are never reached. The error names the signing key.
    if (legacy) {
        QCOMPARE(int(sig.error.code()), code);
        QCOMPARE(sig.error.what(), key_.keyId);
        return;
    }
    QVERIFY(sig.ok());
    QCOMPARE(int(sig.value.algorithm), int(SignatureAlgorithm::Ed25519Hashed));
    // Changed after parsing, so that the text stays well formed and only verifySignature can
    // notice.
    sig.value.trustedComment = comment.toUtf8();
    const Error e = verifySignature(sig.value, pub_, verified);
    QCOMPARE(int(e.code()), code);
    if (code != int(ErrorCode::None))
        QCOMPARE(e.what(), key_.keyId);
}

void TstMinisign::malformedKey_data()
{
    QTest::addColumn<QByteArray>("text");
    const QList<QByteArray> lines = keyText_.split('\n');
    // Decoded, the key is 42 bytes: 2 for the algorithm, 8 for the key id and 32 for the key. The
    // rows below go one byte under and one over.
    const QByteArray raw = QByteArray::fromBase64(lines[1]);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("key line only") << lines[1];
    QTest::newRow("no comment prefix") << "comment: x\n" + lines[1] + "\n";
    QTest::newRow("short key") << lines[0] + "\n" + raw.left(41).toBase64() + "\n";
    QTest::newRow("long key") << lines[0] + "\n" + (raw + "x").toBase64() + "\n";
    // The two characters are replaced, not added, so the length stays right and only the alphabet
    // is wrong.
    QTest::newRow("not base64") << lines[0] + "\n" + lines[1].left(20) + "!!" + lines[1].mid(22);
    // "RW" begins the base64 of "Ed"; with "RV" the second byte decodes as 'T', giving "ET" at an
    // unchanged length.
    QTest::newRow("other algorithm") << lines[0] + "\nRV" + lines[1].mid(2) + "\n";
    QTest::newRow("extra line") << keyText_ + "more\n";
    QTest::newRow("huge") << QByteArray(kMaxMinisignTextBytes + 1, 'A');
}

void TstMinisign::malformedKey()
{
    QFETCH(QByteArray, text);
    const Result<PublicKey> r = parsePublicKey(text);
    QCOMPARE(int(r.error.code()), int(ErrorCode::KeyMalformed));
    QVERIFY(!r.error.what().isEmpty());
}

void TstMinisign::malformedSignature_data()
{
    QTest::addColumn<QByteArray>("text");
    // The final newline makes a fifth, empty element; join puts that newline back after the four
    // lines.
    const QList<QByteArray> l = signature_.split('\n');
    const auto join = [](const QList<QByteArray> &parts) { return parts.join('\n') + '\n'; };
    // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature. The short row keeps
    // 73.
    const QByteArray raw = QByteArray::fromBase64(l[1]);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("three lines") << join({l[0], l[1], l[2]});
    QTest::newRow("five lines") << join({l[0], l[1], l[2], l[3], "x"});
    QTest::newRow("no untrusted prefix") << join({"comment: x", l[1], l[2], l[3]});
    QTest::newRow("no trusted prefix") << join({l[0], l[1], "comment: x", l[3]});
    QTest::newRow("short signature") << join({l[0], raw.left(73).toBase64(), l[2], l[3]});
    QTest::newRow("unknown algorithm") << join({l[0], ("Ex" + raw.mid(2)).toBase64(), l[2], l[3]});
    QTest::newRow("global not base64") << join({l[0], l[1], l[2], "@@@"});
    // The global signature is 64 bytes when decoded, so 63 is valid base64 of the wrong length.
    QTest::newRow("global short") << join({l[0], l[1], l[2], QByteArray(63, 'x').toBase64()});
    // By default QByteArray::fromBase64 skips characters it does not know, so a lenient decoder
    // would let this line pass unchanged.
    QTest::newRow("space in base64")
        << join({l[0], l[1].left(10) + " " + l[1].mid(10), l[2], l[3]});
}

void TstMinisign::malformedSignature()
{
    QFETCH(QByteArray, text);
    const Result<MinisignSignature> r = parseSignature(text);
    QCOMPARE(int(r.error.code()), int(ErrorCode::SignatureMalformed));
    QVERIFY(!r.error.what().isEmpty());
}

QTEST_GUILESS_MAIN(TstMinisign)
#include "tst_minisign.moc"
