// The trusted keys of a machine and the site policy file.
#include <QtTest>

#include <functional>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "release/trust.h"
#include "tests/release/release_fixture.h"

using korvex::Error;
using korvex::ErrorCode;
using korvex::Result;
using namespace korvex::release;
using namespace korvex::release::test;

// Tests how trusted keys and the site policy are loaded and when loading is refused. Qt Test runs
// the private slots: a slot with a _data twin runs once for each row of the table the twin builds,
// and QFETCH reads the columns by name. A case builds its files in its own temporary folder, so
// cases leave nothing behind for one another and can run in any order. Refusals are checked by
// error code, and mostly also by the file or text the error carries, so changing what an error
// names breaks tests here too.
class TstTrust : public QObject {
    Q_OBJECT
private slots:
    void keyRingFromFolderAndFiles();
    void badKeyFileStopsTheRing();
    void keyIdConflict_data();
    void keyIdConflict();
    void trustFiles_data();
    void trustFiles();
    void specialFilesAreNotRead_data();
    void specialFilesAreNotRead();
    void trustCommandLine_data();
    void trustCommandLine();
    void policy_data();
    void policy();
    void policyFile();
};

namespace {

// The user running the tests, passed as the expected owner because the files made here belong to
// that user. A loader called without it would fall back to its default owner.
const uint kMe = uint(getuid());

// chmod sets the mode exactly, whatever the umask is, so 0777 really gives a world-writable
// folder. It returns a bool so that calls can be chained with && inside QVERIFY.
bool setMode(const QString &path, mode_t mode)
{
    return chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// A key file with key's id and other key bytes: a look-alike.
QByteArray lookAlike(const QByteArray &keyText)
{
    QList<QByteArray> lines = keyText.split('\n');
    QByteArray raw = QByteArray::fromBase64(lines[1]);
    // XOR with a non-zero value changes the byte whatever it was (0x00 becomes 0x55, 0x55 becomes
    // 0x00), so the two keys surely differ. Length and all earlier bytes stay as they were, the id
    // among them.
    raw[raw.size() - 1] = char(raw[raw.size() - 1] ^ 0x55);
    lines[1] = raw.toBase64();
    return lines.join('\n');
}

} // namespace

// Three key pairs take three routes: a lies in the folder, b is named as a file, and c is made but
// given to neither. The ring must hold the first two and not the third.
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

    const Result<KeyRing> ring = loadKeyRing(folder, {b.publicKeyFile}, kMe);
    QVERIFY2(ring.ok(), qPrintable(ring.error.message()));
    // One key from the folder and one from the list. The secret key file in the folder neither
    // adds an entry nor makes the load fail.
    QCOMPARE(ring.value.size(), 2);
    // Reads the id back from the public key file, which gives it in the form that find takes.
    const auto idOf = [](const KeyPair &k) {
        return readPublicKeyFile(k.publicKeyFile).value.keyId;
    };
    QVERIFY(ring.value.find(idOf(a)) != nullptr);
    // An entry remembers the file it came from, which lets a later message point to that file.
    QCOMPARE(ring.value.find(idOf(a))->source, a.publicKeyFile);
    QVERIFY(ring.value.find(idOf(b)) != nullptr);
    QVERIFY(ring.value.find(idOf(c)) == nullptr);

    // A missing folder is no error and gives an empty ring, unlike a missing file that was named
    // explicitly.
    const Result<KeyRing> none = loadKeyRing(dir.filePath(QStringLiteral("missing")), {}, kMe);
    QVERIFY(none.ok());
    QCOMPARE(none.value.size(), 0);
}

// One unusable key file fails the whole load. It is not skipped, because a ring that is silently
// short of a key would be hard to notice.
void TstTrust::badKeyFileStopsTheRing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString bad = dir.filePath(QStringLiteral("bad.pub"));
    // The file has a comment line and a second line as a key file does, so the refusal comes from
    // the content of the key line and not from a missing line.
    QVERIFY(writeAll(bad, "untrusted comment: x\nnot a key\n"));
    Result<KeyRing> r = loadKeyRing(dir.path(), {}, kMe);
    QCOMPARE(int(r.error.code()), int(ErrorCode::KeyMalformed));
    QVERIFY(r.error.message().startsWith(bad));

    // An empty folder name leaves only the listed files to load. A listed file that does not exist
    // is an error, and the message must name it.
    r = loadKeyRing({}, {dir.filePath(QStringLiteral("absent.pub"))}, kMe);
    QCOMPARE(int(r.error.code()), int(ErrorCode::ReleaseUnreadable));
    QVERIFY(r.error.message().contains(QStringLiteral("absent.pub")));
}

// A key is its whole public key: a look-alike with a trusted key's id is
// refused with the genuine key, wherever it comes from.
void TstTrust::keyIdConflict_data()
{
    QTest::addColumn<QString>("layout"); // folder files, then "|" and --trust files
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("first"); // the files the refusal names
    QTest::addColumn<QString>("second");
    const int ok = int(ErrorCode::None);
    const int conflict = int(ErrorCode::KeyIdConflict);
    // The expected files stand in the order they are met: by name within the folder, and the
    // folder before the --trust files. So "0-lookalike.pub" comes first when it sorts before
    // "a.pub", although it is the altered key.
    QTest::newRow("look-alike after it in the folder")
        << "a.pub b-lookalike.pub|" << conflict << "a.pub"
        << "b-lookalike.pub";
    QTest::newRow("look-alike before it in the folder")
        << "0-lookalike.pub a.pub|" << conflict << "0-lookalike.pub"
        << "a.pub";
    QTest::newRow("look-alike with --trust") << "a.pub|lookalike.pub" << conflict << "a.pub"
                                             << "lookalike.pub";
    QTest::newRow("both with --trust") << "|genuine.pub lookalike.pub" << conflict << "genuine.pub"
                                       << "lookalike.pub";
    // Repeating the same whole key is no conflict, whether one file is listed twice or two files
    // hold equal bytes.
    QTest::newRow("the same key twice") << "a.pub|genuine.pub genuine.pub" << ok << ""
                                        << "";
    QTest::newRow("the same key in two files") << "a.pub copy.pub|" << ok << ""
                                               << "";
}

void TstTrust::keyIdConflict()
{
    QFETCH(QString, layout);
    QFETCH(int, code);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const KeyPair genuine = makeKeyPair(dir, QStringLiteral("genuine"));
    QVERIFY(!genuine.keyId.isEmpty());
    const QByteArray text = readAll(genuine.publicKeyFile);
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("keys")));
    const QString folder = dir.filePath(QStringLiteral("keys"));
    // The name decides the content: names with "lookalike" get the altered key, others a copy of
    // the genuine one. "genuine.pub" is left alone because makeKeyPair has already written it.
    const auto place = [&](const QString &name, const QString &in) {
        const QString path = in + QLatin1Char('/') + name;
        if (name != QLatin1String("genuine.pub"))
            QVERIFY(
                writeAll(path, name.contains(QLatin1String("lookalike")) ? lookAlike(text) : text));
    };
    // For "a.pub|lookalike.pub", a.pub goes into the folder and lookalike.pub beside it, to be
    // passed as a --trust file. Empty parts are skipped because a layout such as "a.pub copy.pub|"
    // would otherwise yield an empty name, and place would try to write to a path ending in a
    // slash.
    const QStringList halves = layout.split(QLatin1Char('|'));
    QStringList extra;
    for (const QString &name : halves[0].split(QLatin1Char(' '), Qt::SkipEmptyParts))
        place(name, folder);
    for (const QString &name : halves[1].split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        place(name, dir.path());
        extra << dir.filePath(name);
    }
    const Result<KeyRing> ring = loadKeyRing(folder, extra, kMe);
    QCOMPARE(int(ring.error.code()), code);
    if (code == int(ErrorCode::None)) {
        // Both accepted layouts supply the same key more than once, and it must be kept as a
        // single entry.
        QCOMPARE(ring.value.size(), 1);
        return;
    }
    QCOMPARE(ring.error.what(), genuine.keyId);
    QCOMPARE(ring.error.context().size(), 2);
    // The slash makes the whole file name count. Without it, an expected "lookalike.pub" would
    // also match "b-lookalike.pub".
    QVERIFY(ring.error.context()[0].endsWith(QLatin1Char('/') + first));
    QVERIFY(ring.error.context()[1].endsWith(QLatin1Char('/') + second));
}

// The trust files as ssh and sudo take them. Each case: a safe site (a
// folder holding trusted-keys.d/ with one key and a policy), one thing
// changed; the refusal names the file at fault.
void TstTrust::trustFiles_data()
{
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("culprit"); // relative to the temporary folder
    const int ok = int(ErrorCode::None);
    const int writable = int(ErrorCode::TrustFileWritable);
    const int owner = int(ErrorCode::TrustFileOwner);
    const int type = int(ErrorCode::WrongFileType);
    // The name is stored twice, as the row's tag and as a column, because trustFiles uses the
    // column to look up the change to make. A new row therefore needs an entry of exactly the same
    // name in the cases map.
    const auto row = [](const char *name, int code, const char *culprit) {
        QTest::newRow(name) << QString::fromLatin1(name) << code << QString::fromLatin1(culprit);
    };
    row("safe", ok, "");
    row("no policy", ok, "");
    row("no key folder", ok, "");
    row("no site folder", ok, "");
    row("key folder world-writable", writable, "site/trusted-keys.d");
    row("key folder group-writable", writable, "site/trusted-keys.d");
    // The sticky bit stops users from deleting each other's files but not from adding new ones, so
    // a stranger could still drop in a key. The folder counts as writable all the same.
    row("key folder sticky and world-writable", writable, "site/trusted-keys.d");
    row("key world-writable", writable, "site/trusted-keys.d/a.pub");
    row("policy group-writable", writable, "site/policy");
    row("site folder world-writable", writable, "site");
    // With both the policy and the key folder gone, the site folder is still judged. Whoever can
    // write there could have removed them, so their absence proves nothing.
    row("policy deleted from a world-writable site folder", writable, "site");
    row("key folder a file", type, "site/trusted-keys.d");
    row("key a folder", type, "site/trusted-keys.d/a.pub");
    row("not the owner's", owner, "site");
    row("key a link to a safe file", ok, "");
    row("key folder a link to a safe folder", ok, "");
    // The folder that holds the link's target is checked as well, not just the one that holds the
    // link.
    row("key a link into a writable folder", writable, "loose");
    // The refusal names the target, which is the file whose mode has to change, and not the link.
    row("key a link to a writable file", writable, "keep/a.pub");
    row("policy a link to a writable file", writable, "keep/policy");
    // There is no target to name here, so the link itself is the culprit.
    row("key a link to nothing", int(ErrorCode::ReleaseUnreadable), "site/trusted-keys.d/a.pub");
}

// Builds a site that loads without error, applies the one change the row names, then loads it and
// compares the code and the file blamed. The modes must be set before the change runs, or they
// would undo it.
void TstTrust::trustFiles()
{
    QFETCH(QString, caseName);
    QFETCH(int, code);
    QFETCH(QString, culprit);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir root(dir.path());
    const QString site = dir.filePath(QStringLiteral("site"));
    const QString keys = site + QStringLiteral("/trusted-keys.d");
    const QString policy = site + QStringLiteral("/policy");
    QVERIFY(root.mkpath(QStringLiteral("site/trusted-keys.d"))
            && root.mkpath(QStringLiteral("keep")) && root.mkpath(QStringLiteral("loose")));
    // The site's modes are set explicitly because a umask such as 002 would create folders as
    // 0775, which is refused as group-writable. The loose folder is open to everyone in each case,
    // but matters only when a link leads into it.
    QVERIFY(setMode(site, 0755) && setMode(keys, 0755) && setMode(dir.filePath("loose"), 0777));
    const KeyPair a = makeKeyPair(dir, QStringLiteral("keep/a"));
    QVERIFY(!a.keyId.isEmpty());
    // A copy, so that the key in the site and the one in keep/ can have different modes. The
    // latter serves as the target of links.
    QVERIFY(QFile::copy(a.publicKeyFile, keys + QStringLiteral("/a.pub")));
    QVERIFY(writeAll(policy, "require-signed = yes\n"));
    QVERIFY(writeAll(dir.filePath("keep/policy"), "require-signed = yes\n"));
    for (const QString &f : {keys + QStringLiteral("/a.pub"), policy, a.publicKeyFile})
        QVERIFY(setMode(f, 0644));
    const QString key = keys + QStringLiteral("/a.pub");
    // The old file has to go first, since a link cannot be created under a name that already
    // exists.
    const auto relink = [](const QString &target, const QString &link) {
        return QFile::remove(link) && QFile::link(target, link);
    };
    // Kept outside the map so that a case can change it through its reference capture before
    // loadSiteTrust reads it.
    uint owner = kMe;
    // Each entry makes its change and returns whether that worked. Building the map runs none of
    // them; only the entry picked by caseName is called.
    const std::map<QString, std::function<bool()>> cases{
        {"safe", [] { return true; }},
        {"no policy", [&] { return QFile::remove(policy); }},
        {"no key folder", [&] { return QDir(keys).removeRecursively(); }},
        {"no site folder", [&] { return QDir(site).removeRecursively(); }},
        {"key folder world-writable", [&] { return setMode(keys, 0777); }},
        {"key folder group-writable", [&] { return setMode(keys, 0775); }},
        {"key folder sticky and world-writable", [&] { return setMode(keys, 01777); }},
        {"key world-writable", [&] { return setMode(key, 0666); }},
        {"policy group-writable", [&] { return setMode(policy, 0664); }},
        {"site folder world-writable", [&] { return setMode(site, 0777); }},
        {"policy deleted from a world-writable site folder",
         [&] {
             return QDir(keys).removeRecursively() && QFile::remove(policy) && setMode(site, 0777);
         }},
        {"key folder a file",
         [&] { return QDir(keys).removeRecursively() && writeAll(keys, "not a folder"); }},
        {"key a folder", [&] { return QFile::remove(key) && QDir().mkdir(key); }},
        {"not the owner's", [&] { return (owner = kMe + 1) != 0; }},
        {"key a link to a safe file", [&] { return relink(a.publicKeyFile, key); }},
        {"key folder a link to a safe folder",
         [&] {
             // The link text is relative and is resolved from the folder holding the link, site/,
             // so "../keep/keys" reaches the folder just moved.
             return QDir().rename(keys, dir.filePath("keep/keys"))
                    && QFile::link("../keep/keys", keys);
         }},
        {"key a link into a writable folder",
         [&] {
             // The key file is not writable by others here; only the folder around it is, where
             // anyone could replace the file.
             return QFile::copy(a.publicKeyFile, dir.filePath("loose/a.pub"))
                    && relink(dir.filePath("loose/a.pub"), key);
         }},
        {"key a link to a writable file",
         [&] { return setMode(a.publicKeyFile, 0666) && relink(a.publicKeyFile, key); }},
        {"policy a link to a writable file",
         [&] {
             // 0646 lets others write but not the group, while the "policy group-writable" case
             // uses 0664. Together they test the two write bits of a policy separately.
             return setMode(dir.filePath("keep/policy"), 0646)
                    && relink(dir.filePath("keep/policy"), policy);
         }},
        {"key a link to nothing", [&] { return relink(dir.filePath("keep/gone.pub"), key); }},
    };
    // at() throws for a name without an entry. A change that fails stops the test here, so that an
    // unaltered site is not judged in its place.
    QVERIFY(cases.at(caseName)());
    // For root the expected owner becomes 1, but the folders belong to root and pass. The first
    // thing refused is then the policy file.
    if (caseName == QLatin1String("not the owner's") && kMe == 0)
        culprit = QStringLiteral("site/policy"); // root's folders above are allowed
    const Result<SiteTrust> trust = loadSiteTrust({keys, policy, {}, owner});
    QCOMPARE(int(trust.error.code()), code);
    if (code == int(ErrorCode::None)) {
        // Taking away the policy or putting links to safe places leaves the one key loaded. Only
        // the two cases that remove the key folder give an empty ring, and they still succeed.
        const bool hasKey = caseName != QLatin1String("no key folder")
                            && caseName != QLatin1String("no site folder");
        QCOMPARE(trust.value.keys.size(), hasKey ? 1 : 0);
        return;
    }
    // The reported path is compared in its resolved form, since culprits are reached through links
    // and the temporary folder may lie behind one. canonicalFilePath is empty when nothing exists
    // at the end of the path, as with the link to nothing, and the plain path is used then.
    QCOMPARE(trust.error.place.file, QFileInfo(dir.filePath(culprit)).canonicalFilePath().isEmpty()
                                         ? dir.filePath(culprit)
                                         : QFileInfo(dir.filePath(culprit)).canonicalFilePath());
}

// A FIFO, a device, a folder or a final link is refused unread: nothing
// blocks, nothing is followed.
void TstTrust::specialFilesAreNotRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("what");
    QTest::newRow("FIFO") << "fifo"
                          << "a FIFO";
    QTest::newRow("device") << "device"
                            << "a device";
    QTest::newRow("folder") << "folder"
                            << "a folder";
    // readSmallFile refuses even a link to a plain file. Links to safe keys, which trustFiles
    // accepts, must therefore be resolved before this function is reached.
    QTest::newRow("link to a file") << "link"
                                    << "a symbolic link";
}

// Makes one special file, expects readSmallFile to refuse it by type, then for the FIFO repeats
// the check through the loaders built for policies and keys.
void TstTrust::specialFilesAreNotRead()
{
    QFETCH(QString, kind);
    QFETCH(QString, what);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath(QStringLiteral("x.pub"));
    // An ordinary readable file, so that in the link case the link alone is the reason for the
    // refusal.
    QVERIFY(writeAll(dir.filePath(QStringLiteral("plain")), "untrusted comment: x\n"));
    // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the
    // test. The device, /dev/zero, would supply bytes without end.
    if (kind == QLatin1String("fifo"))
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0644), 0);
    else if (kind == QLatin1String("device"))
        path = QStringLiteral("/dev/zero");
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("x.pub")));
    else
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("plain")), path));
    const Result<QByteArray> r = readSmallFile(path, 1024);
    QCOMPARE(int(r.error.code()), int(ErrorCode::WrongFileType));
    QCOMPARE(r.error.what(), what);
    QCOMPARE(r.error.place.file, path);
    // The same as a policy, a key of the folder and a --trust key.
    if (kind == QLatin1String("fifo")) {
        // The FIFO is renamed so that it stands where a policy would, then renamed back because
        // the folder scan reads only .pub names. The file "plain" in the same folder is passed
        // over for that reason.
        QVERIFY(QFile::rename(path, dir.filePath(QStringLiteral("policy"))));
        QCOMPARE(int(loadPolicy(dir.filePath(QStringLiteral("policy")), kMe).error.code()),
                 int(ErrorCode::WrongFileType));
        QVERIFY(QFile::rename(dir.filePath(QStringLiteral("policy")), path));
        QCOMPARE(int(loadKeyRing(dir.path(), {}, kMe).error.code()), int(ErrorCode::WrongFileType));
        QCOMPARE(int(loadKeyRing({}, {path}, kMe).error.code()), int(ErrorCode::WrongFileType));
    }
}

// Keys given on the command line stay allowed unless the policy pins trust
// to the folder.
void TstTrust::trustCommandLine_data()
{
    QTest::addColumn<QByteArray>("policyText");
    QTest::addColumn<bool>("withTrust");
    QTest::addColumn<int>("code");
    QTest::newRow("no policy, --trust") << QByteArray() << true << int(ErrorCode::None);
    QTest::newRow("allowed, --trust")
        << QByteArray("trust-command-line = yes\n") << true << int(ErrorCode::None);
    // The key file itself has nothing wrong with it; the setting alone causes the refusal.
    QTest::newRow("pinned, --trust") << QByteArray("trust-command-line = no\n") << true
                                     << int(ErrorCode::TrustCommandLineRefused);
    // Pinning trust to the folder is no error in itself. With no key on the command line the load
    // succeeds, even with an empty ring.
    QTest::newRow("pinned, folder only")
        << QByteArray("trust-command-line = no\n") << false << int(ErrorCode::None);
}

void TstTrust::trustCommandLine()
{
    QFETCH(QByteArray, policyText);
    QFETCH(bool, withTrust);
    QFETCH(int, code);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const KeyPair a = makeKeyPair(dir, QStringLiteral("a"));
    QVERIFY(!a.keyId.isEmpty());
    const QString policy = dir.filePath(QStringLiteral("policy"));
    // An empty text stands for no policy file at all, not for an empty file.
    if (!policyText.isEmpty())
        QVERIFY(writeAll(policy, policyText));
    const QStringList extra = withTrust ? QStringList{a.publicKeyFile} : QStringList{};
    // The key folder named here is never created, so any key in the ring can only have come from
    // the command line.
    const Result<SiteTrust> trust = loadSiteTrust(
        {dir.filePath(QStringLiteral("trusted-keys.d")), policy, extra, kMe});
    QCOMPARE(int(trust.error.code()), code);
    if (code != int(ErrorCode::None)) {
        // The error's place is the key file that was refused, and its text is the policy that
        // forbids it, so a user learns both what was rejected and where the rule is set.
        QCOMPARE(trust.error.place.file, a.publicKeyFile);
        QCOMPARE(trust.error.what(), policy);
    } else {
        QCOMPARE(trust.value.keys.size(), withTrust ? 1 : 0);
    }
}

void TstTrust::policy_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("requireSigned");
    // The full error message expected. It is empty for accepted rows, so a stray message on
    // success fails as well.
    QTest::addColumn<QString>("context");
    const int ok = int(ErrorCode::None);
    const int bad = int(ErrorCode::PolicyMalformed);
    QTest::newRow("empty") << QByteArray() << ok << false << QString();
    QTest::newRow("yes") << QByteArray("require-signed = yes\n") << ok << true << QString();
    QTest::newRow("true, no spaces")
        << QByteArray("require-signed=true") << ok << true << QString();
    QTest::newRow("no") << QByteArray("require-signed = no\n") << ok << false << QString();
    // A # starts a comment after a value too, and spaces around the setting are dropped.
    QTest::newRow("comments and blanks")
        << QByteArray("# site policy\n\n  require-signed = yes   # QA, 2026\n") << ok << true
        << QString();
    const int unknown = int(ErrorCode::PolicyUnknownSetting);
    const int value = int(ErrorCode::PolicyBadValue);
    const int twice = int(ErrorCode::PolicyRepeatedSetting);
    // Each setting once: the last line does not win.
    QTest::newRow("repeated") << QByteArray("require-signed = yes\nrequire-signed = no\n") << twice
                              << false << QStringLiteral("line 2: require-signed");
    QTest::newRow("repeated, same value")
        << QByteArray("min-version = 1\n# x\nmin-version = 1\n") << twice << false
        << QStringLiteral("line 3: min-version");
    // An unknown name is an error and is not ignored. Otherwise this typo would leave signatures
    // optional while the site believed them required.
    QTest::newRow("typo in name") << QByteArray("# x\nrequire-signd = yes\n") << unknown << false
                                  << QStringLiteral("line 2");
    QTest::newRow("unknown value") << QByteArray("require-signed = always\n") << value << false
                                   << QStringLiteral("line 1: require-signed");
    // A line without an equals sign or without a name is malformed. "min-version =" further down
    // has both, so it is reported as a bad value instead.
    QTest::newRow("no value") << QByteArray("require-signed\n") << bad << false
                              << QStringLiteral("line 1");
    QTest::newRow("no name") << QByteArray("= yes\n") << bad << false << QStringLiteral("line 1");
    // Gives one key id in upper case with a leading zero and one in lower case, to show in
    // policy() how ids are normalised.
    QTest::newRow("all settings") << QByteArray(
        "require-signed = yes\ntrust-command-line = no\nmin-version = 1.4\n"
        "revoked-keys = 0149EAB8FFD61AA8, afd4880f8d22df50\n")
                                  << ok << true << QString();
    QTest::newRow("trust-command-line value")
        << QByteArray("trust-command-line = never\n") << value << false
        << QStringLiteral("line 1: trust-command-line");
    QTest::newRow("min-version not numbers") << QByteArray("min-version = 1.4-rc1\n") << value
                                             << false << QStringLiteral("line 1: min-version");
    QTest::newRow("min-version empty")
        << QByteArray("min-version =\n") << value << false << QStringLiteral("line 1: min-version");
    QTest::newRow("min-version empty part") << QByteArray("min-version = 1..4\n") << value << false
                                            << QStringLiteral("line 1: min-version");
    QTest::newRow("revoked key not hex") << QByteArray("revoked-keys = AFD4880G\n") << value
                                         << false << QStringLiteral("line 1: revoked-keys");
    // Seventeen hex digits, one more than the sixteen of a 64-bit id.
    QTest::newRow("revoked key too long")
        << QByteArray("revoked-keys = 1AFD4880F8D22DF50\n") << value << false
        << QStringLiteral("line 1: revoked-keys");
    QTest::newRow("revoked keys, empty item")
        << QByteArray("revoked-keys = AFD4880F8D22DF50,,1\n") << value << false
        << QStringLiteral("line 1: revoked-keys");
}

// Parses text alone, without a file, so messages begin with the line number and no path.
void TstTrust::policy()
{
    QFETCH(QByteArray, text);
    QFETCH(int, code);
    QFETCH(bool, requireSigned);
    QFETCH(QString, context);
    const Result<Policy> r = parsePolicy(text);
    QCOMPARE(int(r.error.code()), code);
    QCOMPARE(r.error.message(), context);
    // Refused rows carry false only to fill the column; the value is compared just when parsing
    // succeeds.
    if (r.ok())
        QCOMPARE(r.value.requireSigned, requireSigned);
    if (r.ok() && QTest::currentDataTag() == QLatin1String("all settings")) {
        QVERIFY(!r.value.trustCommandLine);
        QCOMPARE(r.value.minVersion, QStringLiteral("1.4"));
        // Ids are stored in upper case without leading zeros: "0149EAB8FFD61AA8" becomes the
        // fifteen digits "149EAB8FFD61AA8". Ids compared with this list must be in the same form,
        // or a revoked key would not match.
        QCOMPARE(r.value.revokedKeys, QStringList({QStringLiteral("149EAB8FFD61AA8"),
                                                   QStringLiteral("AFD4880F8D22DF50")}));
    }
}

// Takes one path through three states, absent, valid and invalid, then tries the default owner and
// a dangling link.
void TstTrust::policyFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("policy"));
    Result<Policy> r = loadPolicy(path, kMe);
    QVERIFY(r.ok()); // no file: the default
    QVERIFY(!r.value.requireSigned);

    QVERIFY(writeAll(path, "require-signed = yes\n"));
    r = loadPolicy(path, kMe);
    QVERIFY(r.ok());
    QVERIFY(r.value.requireSigned);

    QVERIFY(writeAll(path, "require-signed = maybe\n"));
    r = loadPolicy(path, kMe);
    QCOMPARE(int(r.error.code()), int(ErrorCode::PolicyBadValue));
    // loadPolicy puts the path in front of the message that parsePolicy gives for the same text.
    QCOMPARE(r.error.message(), path + QStringLiteral(": line 1: require-signed"));
    // Root's by default: a file of this user's is refused.
    if (kMe != 0)
        QCOMPARE(int(loadPolicy(path).error.code()), int(ErrorCode::TrustFileOwner));

    // A link to nowhere is not "no policy".
    const QString link = dir.filePath(QStringLiteral("link"));
    // The target is never created. A plain existence test follows links and would report no file
    // here, and the default policy, which does not require signatures, would then apply.
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), link));
    QCOMPARE(int(loadPolicy(link, kMe).error.code()), int(ErrorCode::ReleaseUnreadable));
}

// Supplies main with a core application only, so no display is needed. The .moc include after it
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TstTrust)
#include "tst_trust.moc"
