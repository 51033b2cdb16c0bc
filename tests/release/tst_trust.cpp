// The trusted keys of a machine and the site policy file.
#include <QtTest>

#include "release/trust.h"
#include "tests/release/release_fixture.h"

using korvex::Error;
using korvex::ErrorCode;
using korvex::Result;
using namespace korvex::release;
using namespace korvex::release::test;

class TstTrust : public QObject {
    Q_OBJECT
private slots:
    void keyRingFromFolderAndFiles();
    void badKeyFileStopsTheRing();
    void policy_data();
    void policy();
    void policyFile();
};

void TstTrust::keyRingFromFolderAndFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("trusted-keys.d")));
    const QString folder = dir.filePath(QStringLiteral("trusted-keys.d"));
    const KeyPair a = makeKeyPair(dir, QStringLiteral("trusted-keys.d/a"));
    const KeyPair b = makeKeyPair(dir, QStringLiteral("b"));
    const KeyPair c = makeKeyPair(dir, QStringLiteral("c"));
    QVERIFY(!a.keyId.isEmpty() && !b.keyId.isEmpty() && !c.keyId.isEmpty());
    // Not a .pub: not read (a secret key sits there by mistake).
    QVERIFY(QFile::exists(folder + QStringLiteral("/a.key")));

    const Result<KeyRing> ring = loadKeyRing(folder, {b.publicKeyFile});
    QVERIFY2(ring.ok(), qPrintable(ring.error.message()));
    QCOMPARE(ring.value.size(), 2);
    const auto idOf = [](const KeyPair &k) {
        return readPublicKeyFile(k.publicKeyFile).value.keyId;
    };
    QVERIFY(ring.value.find(idOf(a)) != nullptr);
    QCOMPARE(ring.value.find(idOf(a))->source, a.publicKeyFile);
    QVERIFY(ring.value.find(idOf(b)) != nullptr);
    QVERIFY(ring.value.find(idOf(c)) == nullptr);

    const Result<KeyRing> none = loadKeyRing(dir.filePath(QStringLiteral("missing")), {});
    QVERIFY(none.ok());
    QCOMPARE(none.value.size(), 0);
}

void TstTrust::badKeyFileStopsTheRing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString bad = dir.filePath(QStringLiteral("bad.pub"));
    QVERIFY(writeAll(bad, "untrusted comment: x\nnot a key\n"));
    Result<KeyRing> r = loadKeyRing(dir.path(), {});
    QCOMPARE(int(r.error.code()), int(ErrorCode::KeyMalformed));
    QVERIFY(r.error.message().startsWith(bad));

    r = loadKeyRing({}, {dir.filePath(QStringLiteral("absent.pub"))});
    QCOMPARE(int(r.error.code()), int(ErrorCode::ReleaseUnreadable));
    QVERIFY(r.error.message().contains(QStringLiteral("absent.pub")));
}

void TstTrust::policy_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("requireSigned");
    QTest::addColumn<QString>("context");
    const int ok = int(ErrorCode::None);
    const int bad = int(ErrorCode::PolicyMalformed);
    QTest::newRow("empty") << QByteArray() << ok << false << QString();
    QTest::newRow("yes") << QByteArray("require-signed = yes\n") << ok << true << QString();
    QTest::newRow("true, no spaces")
        << QByteArray("require-signed=true") << ok << true << QString();
    QTest::newRow("no") << QByteArray("require-signed = no\n") << ok << false << QString();
    QTest::newRow("comments and blanks")
        << QByteArray("# site policy\n\n  require-signed = yes   # QA, 2026\n") << ok << true
        << QString();
    QTest::newRow("last wins") << QByteArray("require-signed = yes\nrequire-signed = no\n") << ok
                               << false << QString();
    QTest::newRow("typo in name") << QByteArray("# x\nrequire-signd = yes\n") << bad << false
                                  << QStringLiteral("line 2");
    QTest::newRow("unknown value")
        << QByteArray("require-signed = always\n") << bad << false << QStringLiteral("line 1");
    QTest::newRow("no value") << QByteArray("require-signed\n") << bad << false
                              << QStringLiteral("line 1");
}

void TstTrust::policy()
{
    QFETCH(QByteArray, text);
    QFETCH(int, code);
    QFETCH(bool, requireSigned);
    QFETCH(QString, context);
    const Result<Policy> r = parsePolicy(text);
    QCOMPARE(int(r.error.code()), code);
    QCOMPARE(r.error.message(), context);
    if (r.ok())
        QCOMPARE(r.value.requireSigned, requireSigned);
}

void TstTrust::policyFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("policy"));
    Result<Policy> r = loadPolicy(path);
    QVERIFY(r.ok()); // no file: the default
    QVERIFY(!r.value.requireSigned);

    QVERIFY(writeAll(path, "require-signed = yes\n"));
    r = loadPolicy(path);
    QVERIFY(r.ok());
    QVERIFY(r.value.requireSigned);

    QVERIFY(writeAll(path, "require-signed = maybe\n"));
    r = loadPolicy(path);
    QCOMPARE(int(r.error.code()), int(ErrorCode::PolicyMalformed));
    QCOMPARE(r.error.message(), path + QStringLiteral(": line 1"));

    // A link to nowhere is not "no policy".
    const QString link = dir.filePath(QStringLiteral("link"));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), link));
    QCOMPARE(int(loadPolicy(link).error.code()), int(ErrorCode::ReleaseUnreadable));
}

QTEST_GUILESS_MAIN(TstTrust)
#include "tst_trust.moc"
