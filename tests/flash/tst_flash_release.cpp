// korvex-flash with release files: release create and show, and download /
// verify of a release against model-backed fake devices. A good signed
// release reaches every unit and every record names it; each refused one
// sends nothing at all. Keys and signatures are made by the minisign program.
#include <QtTest>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "flash/cli_options.h"
#include "service/core/exit_status.h"
#include "flash/file_plan.h"
#include "flash/signal_watch.h"
#include "flash/flash_engine.h"
#include "flash/output_file.h"
#include "flash/release_cli.h"
#include "flash/reporter.h"
#include "release/release_file.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "upgrade/log_text.h"
#include "support/json_schema_check.h"
#include "tests/release/release_fixture.h"

using namespace korvex;
using namespace korvex::flash;
using korvex::release::test::KeyPair;
using korvex::release::test::RawEntry;

namespace {

// The tests drive release creation, release display and downloads inside the test process, with
// simulated USB devices in place of real boards and a temporary folder in place of the site's
// configuration. One key pair and two part images are made at the start; helpers then build
// signed, unsigned or deliberately altered release files from them. Run carries a command line
// through the engine and gives back its JSON events, its messages and the state of each device
// model, while command() does the same for the release subcommands. Tests of refusals check the
// reported code and also that no device took a command or no file was left changed.
constexpr int kWaitMs = 30000;

// Builds the same bytes for the same size, so a device's flash can be compared with the source.
// Each byte follows from its position: at position 2 it is 2 * 13 + 5 = 31. A size under 2 still
// gives the two leading letters.
QByteArray image(int size)
{
    QByteArray b("CY");
    while (b.size() < size)
        b.append(char((b.size() * 13 + 5) & 0xFF));
    return b;
}

QByteArray bitstream(int size)
{
    // The length is given because the second byte is zero; without it the constructor would stop
    // there and drop it.
    QByteArray b("\xFF\x00", 2);
    while (b.size() < size)
        b.append(char((b.size() * 31 + 7 + b.size() / 127) & 0xFF));
    return b;
}

// QByteArray holds plain char, the device model's flash is compared as unsigned bytes; this
// bridges the two.
std::vector<uint8_t> bytesOf(const QByteArray &a) { return {a.begin(), a.end()}; }

// A key's fingerprint as a person computes it: the SHA-256 of the public key
// file's second line, base64-decoded.
QString fingerprintOf(const QString &publicKeyFile)
{
    // Worked out here from the key file alone, apart from the code under test, so that both must
    // agree. A file that can't be opened or has fewer than two lines gives an empty string.
    QFile f(publicKeyFile);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = f.readAll().split('\n');
    if (lines.size() < 2)
        return {};
    return QString::fromLatin1(QCryptographicHash::hash(QByteArray::fromBase64(lines[1].trimmed()),
                                                        QCryptographicHash::Sha256)
                                   .toHex());
}

// One run of the engine against fake devices, its JSON lines read back.
struct Run {
    // Takes the arguments by value and adds --json, which events() and the schema checks depend
    // on. A mistake in a test's arguments ends the whole test program through qFatal.
    Run(QStringList args, const QString &siteDir)
    {
        const Result<Options> parsed = parseCommandLine(args << "--json");
        if (!parsed.ok())
            qFatal("bad test arguments: %s", qPrintable(parsed.error.message()));
        options = parsed.value;
        // The paths are replaced after parsing and before the engine sees the options, so a run
        // reads the test's site folder and not the machine's own configuration.
        options.trustedKeysDir = siteDir + "/trusted-keys.d";
        options.policyFile = siteDir + "/policy";
        options.trustOwner = uint(getuid()); // root's in use: the test's own here
        // No test here writes this file; naming it inside the site folder keeps the machine's own
        // station settings out of the runs.
        options.settingsFile = siteDir + "/station";
        // tmpfile's files have no name to clean up and vanish when closed in the destructor.
        out = std::tmpfile();
        err = std::tmpfile();
    }
    ~Run()
    {
        // Taken down from the top: the engine was built on the reporter and the backend, the
        // reporter on the two files. Closing the files first would leave the reporter with closed
        // streams.
        engine.reset();
        reporter.reset();
        devices.clear();
        std::fclose(out);
        std::fclose(err);
    }
    // Plugs in one more unit; call it before exec(). The reference stays valid when further units
    // are added, since the vector moves its pointers and not the devices.
    FakeKorvexDevice &add(const QString &serial)
    {
        devices.push_back(std::make_unique<FakeKorvexDevice>(backend));
        // The serial number is set before plug(), so the unit already carries it when the backend
        // first shows it.
        devices.back()->devSetup().info.serialNumber = serial;
        devices.back()->plug();
        return *devices.back();
    }
    int exec()
    {
        reporter = std::make_unique<Reporter>(options, out, err, ProgressStyle::None);
        engine = std::make_unique<Engine>(backend, options, *reporter);
        // The spy is connected before start(), because a run that is refused early may finish
        // inside that call.
        QSignalSpy spy(engine.get(), &Engine::finished);
        engine->start();
        // Waiting after the signal has already come would wait for a second one and time out,
        // hence the isEmpty() test first. After 30 seconds without a verdict the result is -1,
        // which is no exit status a process can return.
        if (spy.isEmpty() && !spy.wait(kWaitMs))
            return -1;
        return exitStatusOf(spy.first().first().value<RunVerdict>());
    }
    // Returns everything written so far, from the beginning, and can be called again on the same
    // stream: a QFile opened on a FILE leaves it open when it goes away.
    static QByteArray readStream(FILE *f)
    {
        // What stdio still holds in its buffer must reach the file before it is read back.
        std::fflush(f);
        std::rewind(f);
        QFile in;
        in.open(f, QIODevice::ReadOnly);
        return in.readAll();
    }
    // Picks the events of one kind in the order they were written. A line that is no JSON object,
    // such as the empty piece after the last line break, parses to an empty object and is passed
    // over.
    std::vector<QJsonObject> events(const QString &name) const
    {
        std::vector<QJsonObject> list;
        for (const QByteArray &line : readStream(out).split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("event").toString() == name)
                list.push_back(o);
        }
        return list;
    }

    // Declared first and so destroyed last, after the devices and the engine that were given a
    // reference to it.
    FakeHidBackend backend;
    std::vector<std::unique_ptr<FakeKorvexDevice>> devices;
    Options options;
    FILE *out = nullptr;
    FILE *err = nullptr;
    // Reporter and engine are empty until exec() makes them.
    std::unique_ptr<Reporter> reporter;
    std::unique_ptr<Engine> engine;
};

} // namespace

// The tests share one temporary folder, one key pair and one pair of images, and write their
// releases there under names of their own. What a test changes in the shared site folder it must
// undo, since later tests read the same one.
class TstFlashRelease : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void parse_data();
    void parse();
    void signedReleaseReachesEveryUnit();
    void refusedSendsNothing_data();
    void refusedSendsNothing();
    void aStopSignalEndsTheReading_data();
    void aStopSignalEndsTheReading();
    void show_data();
    void show();
    void createReplacesOnlyWhatItMay_data();
    void createReplacesOnlyWhatItMay();
    void createReadsItsInputsThroughLinks_data();
    void createReadsItsInputsThroughLinks();
    void createLeavesNothingOnAFullDisk_data();
    void createLeavesNothingOnAFullDisk();
    void createNeverWritesThroughALink_data();
    void createNeverWritesThroughALink();
    void showJson_data();
    void showJson();
    void releaseTextShownNotObeyed_data();
    void releaseTextShownNotObeyed();
    void commandSendsOnlyItsPart_data();
    void commandSendsOnlyItsPart();
    void wrongProductTakesNoCommand_data();
    void wrongProductTakesNoCommand();

private:
    // release create as the command line runs it: the exit status; text gets stdout and stderr.
    int command(QStringList args, QString *text = nullptr, QString *errText = nullptr);
    // The signed release of img_ and bit_ (release create, minisign -S, release create
    // --signature).
    QString signedRelease(const QString &name);
    // A release written entry by entry (signed or not), for the cases release create refuses to
    // make.
    QString rawRelease(const QString &name, const QByteArray &manifest, const QByteArray &signature,
                       const QByteArray &imgBytes);
    // An unsigned release made by release create; extra: its other arguments.
    QString unsignedRelease(const QString &name, const QStringList &extra);

    // Holds every file the tests make and is removed with its contents when the test object goes.
    QTemporaryDir dir_;
    QString site_; // stands in for /etc/korvex
    // The one pair the releases are signed with; tests that need a key with the same id but other
    // bytes derive it from this public file.
    KeyPair key_;
    // The paths of the two parts and, below, their exact contents, which are what a device's flash
    // is compared with.
    QString img_, bit_;
    QByteArray imgBytes_, bitBytes_;
};

void TstFlashRelease::initTestCase()
{
    QVERIFY(dir_.isValid());
    // The records of the runs go to the test's folder, not the user's.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir_.filePath("data")));
    site_ = dir_.filePath("etc-korvex");
    // Only the key folder is made, and left empty. With no policy file, the default rules hold
    // until a test writes one.
    QVERIFY(QDir().mkpath(site_ + "/trusted-keys.d"));
    key_ = release::test::makeKeyPair(dir_, "qa");
    // An empty key id means the minisign program could not make the pair, for example because it
    // is not installed; no signing test could work then.
    QVERIFY2(!key_.keyId.isEmpty(), "minisign -G failed");
    // 3 * 512 + 40 = 1576 bytes and 4 * 512 + 17 = 2065 bytes: neither is a multiple of 512, so a
    // transfer that drops or pads its last piece is noticed.
    imgBytes_ = image(3 * 512 + 40);
    bitBytes_ = bitstream(4 * 512 + 17);
    // rawRelease() writes these two file names out as entry names, so a change here has to be made
    // there as well.
    img_ = dir_.filePath("board-1.4.2.img");
    bit_ = dir_.filePath("board-1.4.2.bit");
    QVERIFY(release::test::writeAll(img_, imgBytes_) && release::test::writeAll(bit_, bitBytes_));
}

int TstFlashRelease::command(QStringList args, QString *text, QString *errText)
{
    Result<Options> parsed = parseCommandLine(args);
    // A command line that does not parse gives its exit status straight away and leaves text and
    // errText untouched.
    if (!parsed.ok())
        return exitStatusOf(parsed.error.code());
    parsed.value.trustedKeysDir = site_ + "/trusted-keys.d";
    parsed.value.policyFile = site_ + "/policy";
    parsed.value.trustOwner = uint(getuid());
    FILE *out = std::tmpfile();
    // Without errText both streams share one file, so text holds output and messages in the order
    // they were written. Tests that parse JSON errors apart from output pass errText to keep
    // stderr out.
    FILE *err = errText != nullptr ? std::tmpfile() : out;
    const int code = exitStatusOf(runReleaseCommand(parsed.value, out, err));
    if (text != nullptr)
        *text = QString::fromUtf8(Run::readStream(out));
    if (errText != nullptr) {
        *errText = QString::fromUtf8(Run::readStream(err));
        // Closed here only when it is a file of its own; otherwise err is out, and closing both
        // would close one stream twice.
        std::fclose(err);
    }
    std::fclose(out);
    return code;
}

// Goes through the three steps of a real signing: create writes the release and its manifest
// beside it, minisign signs that manifest, and a second create packs the signature in. An empty
// string means one of the steps failed, so callers check for it first.
QString TstFlashRelease::signedRelease(const QString &name)
{
    const QString file = dir_.filePath(name);
    // create does not overwrite an existing file without --force, so what an earlier call left
    // under this name has to go.
    for (const QString &earlier : {file, file + ".manifest.json", file + ".manifest.json.minisig"})
        QFile::remove(earlier); // a fresh release each time
    const QStringList create{"release", "create",    "--img", img_, "--bit",
                             bit_,      "--version", "1.4.2", "-o", file};
    if (command(create) != kExitOk)
        return {};
    const QString manifest = file + ".manifest.json";
    // minisign puts the signature beside the manifest with .minisig added. The -t text is the
    // trusted comment, which later tests look for word for word.
    if (!release::test::runMinisign(
            {"-S", "-s", key_.secretKeyFile, "-m", manifest, "-t", "board 1.4.2 approved"}))
        return {};
    // The same arguments again, so that the same manifest comes out and the signature fits it.
    // That is also why the second step may replace the first one's file without --force.
    if (command(create
                + QStringList{"--signature", manifest + ".minisig", "--trust", key_.publicKeyFile})
        != kExitOk)
        return {};
    return file;
}

QString TstFlashRelease::rawRelease(const QString &name, const QByteArray &manifest,
                                    const QByteArray &signature, const QByteArray &imgBytes)
{
    // The manifest comes first, then the signature if there is one, then the parts, and no check
    // stands in the way of a mismatch. An empty signature leaves its entry out altogether, which
    // makes an unsigned release.
    std::vector<RawEntry> e{{"manifest.json", manifest}};
    if (!signature.isEmpty())
        e.push_back({"manifest.json.minisig", signature});
    e.push_back({"board-1.4.2.img", imgBytes});
    // The bitstream is the genuine one in each case; of the parts, callers can vary only the
    // image.
    e.push_back({"board-1.4.2.bit", bitBytes_});
    const QString file = dir_.filePath(name);
    // Returns an empty path if the file could not be written.
    return release::test::writeAll(file, release::test::rawTarGz(e)) ? file : QString();
}

void TstFlashRelease::parse_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    // None of the files named in this table exist: parsing settles the exit status without opening
    // them.
    QTest::newRow("create") << QStringList{"release",   "create", "--img", "a.img",
                                           "--version", "1.0",    "-o",    "r.korvex"}
                            << int(kExitOk);
    QTest::newRow("create without -o")
        << QStringList{"release", "create", "--img", "a.img", "--version", "1.0"}
        << int(kExitUsage);
    QTest::newRow("create without parts")
        << QStringList{"release", "create", "--version", "1.0", "-o", "r.korvex"}
        << int(kExitUsage);
    // --img belongs to release create; a download takes its file as a plain argument.
    QTest::newRow("--img with download")
        << QStringList{"download", "a.img", "--img", "b.img"} << int(kExitUsage);
    QTest::newRow("show") << QStringList{"release", "show", "r.korvex", "--trust", "k.pub"}
                          << int(kExitOk);
    QTest::newRow("show without file") << QStringList{"release", "show"} << int(kExitUsage);
    QTest::newRow("release alone") << QStringList{"release"} << int(kExitUsage);
    // status sends no file, so a demand for signed files is a usage error there, while the same
    // option before download is accepted.
    QTest::newRow("--require-signed with status")
        << QStringList{"--require-signed", "status"} << int(kExitUsage);
    QTest::newRow("--require-signed with download")
        << QStringList{"--require-signed", "download", "r.korvex"} << int(kExitOk);
}

void TstFlashRelease::parse()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    const Result<Options> r = parseCommandLine(args);
    // A successful parse carries an error code too, which maps to kExitOk, so one comparison
    // serves the good and the bad rows.
    QCOMPARE(int(exitStatusOf(r.error.code())), exitCode);
    if (exitCode == kExitOk && args.first() == "release" && args[1] == "create")
        QCOMPARE(r.value.releaseVersion, QStringLiteral("1.0")); // not the program's --version
}

// Two units get both parts and a read-back of part2; every record names the
// release, its file's SHA-256 and the key that signed it.
void TstFlashRelease::signedReleaseReachesEveryUnit()
{
    const QString file = signedRelease("good.korvex");
    QVERIFY(!file.isEmpty());
    // --all is needed because two units are plugged in, and --verify asks for the read-back after
    // writing.
    Run run({"--all", "--verify", "download", file, "--trust", key_.publicKeyFile}, site_);
    run.add("UNIT-1");
    run.add("UNIT-2");
    QCOMPARE(run.exec(), int(kExitOk));
    QCOMPARE(korvex::test::jsonSchemaProblems(Run::readStream(run.out)), QString());
    // The device models are compared byte for byte, so the test does not rely on the run's own
    // report of success.
    for (const auto &d : run.devices) {
        QVERIFY(d->model().flash(FlashPart::Part1) == bytesOf(imgBytes_));
        QVERIFY(d->model().flash(FlashPart::Part2) == bytesOf(bitBytes_));
    }
    // The hash is of the whole release file as it lies on disk, signature included, not of the
    // manifest or of a part.
    const QString sha = release::sha256Hex(release::test::readAll(file));
    const std::vector<QJsonObject> results = run.events("result");
    QCOMPARE(results.size(), size_t(2));
    // One files event for the run plus one result event for each of the two units makes the three
    // records below.
    std::vector<QJsonObject> records = run.events("files");
    records.insert(records.end(), results.begin(), results.end());
    QCOMPARE(records.size(), size_t(3));
    for (const QJsonObject &r : records) {
        const QJsonObject rel = r.value("release").toObject();
        QCOMPARE(rel.value("version").toString(), QStringLiteral("1.4.2"));
        QCOMPARE(rel.value("sha256").toString(), sha);
        QCOMPARE(rel.value("keyId").toString(), key_.keyId);
        QCOMPARE(rel.value("keyFingerprint").toString(), fingerprintOf(key_.publicKeyFile));
        QCOMPARE(rel.value("trustedComment").toString(), QStringLiteral("board 1.4.2 approved"));
    }
    // The person at the terminal must be told the same signer as the JSON: key id, fingerprint and
    // trusted comment, on stderr.
    const QString told = QString::fromUtf8(Run::readStream(run.err));
    QVERIFY2(told.contains(QString("signed by key %1 (fingerprint %2); trusted comment: board "
                                   "1.4.2 approved")
                               .arg(key_.keyId, fingerprintOf(key_.publicKeyFile))),
             qPrintable(told));
}

void TstFlashRelease::refusedSendsNothing_data()
{
    // The row's name is also its switch: refusedSendsNothing() compares caseName with these texts,
    // by whole name, by prefix or by a part of it. Rewording a row without changing the matching
    // test there would run it as a plain good release.
    QTest::addColumn<QString>("caseName");
    QTest::addColumn<QString>("policy"); // the site's policy file; empty: none
    QTest::addColumn<QString>("code");
    // Passes the name twice, as the row's label and as the caseName column.
    const auto row = [](const char *name, const char *policy, const char *code) {
        QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(policy)
                            << QString::fromLatin1(code);
    };
    row("part changed after signing", "", "release-part-hash");
    row("manifest changed after signing", "", "signature-invalid");
    row("trusted comment changed", "", "signature-trusted-comment");
    row("unknown key", "", "signature-unknown-key");
    row("entry ../x", "", "release-unsafe-name");
    row("unsigned, --require-signed", "", "release-unsigned");
    row("unsigned, site policy", "require-signed = yes\n", "release-unsigned");
    row("loose files, --require-signed", "", "release-required");
    row("loose files, site policy", "require-signed = yes\n", "release-required");
    row("site policy malformed", "require-signed = sometimes\n", "policy-bad-value");
    // The two lines contradict each other; the file is refused as a whole instead of letting the
    // first or the last one win.
    row("site policy setting twice", "require-signed = yes\nrequire-signed = no\n",
        "policy-repeated-setting");
    row("site policy unknown setting", "require-signed-not = yes\n", "policy-unknown-setting");
    row("look-alike key with --trust", "", "key-id-conflict");
    row("look-alike key in the folder", "", "key-id-conflict");
    row("key folder world-writable", "", "trust-file-writable");
    row("policy world-writable", "require-signed = no\n", "trust-file-writable");
    row("key folder a file", "", "wrong-file-type");
    row("release a FIFO", "", "wrong-file-type");
    row("policy a FIFO", "", "wrong-file-type");
    // The release is 1.4.2 and the minimum 1.4.10. Compared number by number 2 is below 10, so it
    // is too old; compared as text 1.4.10 would sort first and the release would pass.
    row("older than min-version", "min-version = 1.4.10\n", "release-too-old");
    // @ID@ is replaced by the id of the key made for this test run when the policy is written.
    row("revoked key", "revoked-keys = @ID@\n", "signature-revoked-key");
    row("--trust, trust pinned", "trust-command-line = no\n", "trust-command-line-refused");
    row("legacy signature", "", "signature-not-prehashed");
    row("manifest key twice", "", "release-manifest-duplicate-key");
    row("data after the archive", "", "release-trailing-data");
}

void TstFlashRelease::refusedSendsNothing()
{
    QFETCH(QString, caseName);
    QFETCH(QString, policy);
    QFETCH(QString, code);
    // Each row starts from a newly signed good release and changes one thing, so the reported code
    // can be tied to that change.
    const QString good = signedRelease("base.korvex");
    QVERIFY(!good.isEmpty());
    const auto entries = release::readArchive(release::test::readAll(good), {});
    QVERIFY(entries.ok());
    // release create writes the manifest as the first entry and the signature as the second; the
    // indexes rely on that order.
    QByteArray manifest = entries.value[0].bytes;
    QByteArray sig = entries.value[1].bytes;
    QByteArray img = imgBytes_;
    QStringList args{"--all", "download"};
    QString file;
    // The chain starts from the beginning of the name, so "unsigned, site policy" is handled as an
    // unsigned release and not by the later branch for names that start with "site".
    if (caseName.startsWith("part changed")) {
        // One bit flips and the length stays. Manifest and signature still match each other, so
        // what fails is the part's hash in the manifest.
        img[700] = char(img[700] ^ 0x10);
    } else if (caseName.startsWith("manifest changed")) {
        // The quotes matter: with them the text matches the version value but not the 1.4.2 inside
        // the part file names.
        manifest.replace("\"1.4.2\"", "\"1.4.3\"");
    } else if (caseName.startsWith("trusted comment")) {
        // minisign signs the trusted comment separately, together with the first signature. Here
        // the manifest's own signature still fits, and only the check of the comment fails.
        sig.replace("board 1.4.2 approved", "board 1.4.3 approved");
    } else if (caseName.startsWith("unsigned")) {
        // rawRelease() leaves the signature entry out when this is empty.
        sig.clear();
    } else if (caseName.startsWith("loose") || caseName.startsWith("site")) {
        // A bare image file takes the place of a release. For the malformed policies it shows that
        // the policy alone stops the run, whatever is to be sent.
        file = img_;
    } else if (caseName == "legacy signature") {
        // A signature that does fit the manifest, in the older form: the refusal is for the form
        // and not for a mismatch.
        sig = release::test::signWithMinisign(dir_, key_, manifest,
                                              QStringLiteral("board 1.4.2 approved"), true);
    } else if (caseName == "manifest key twice") {
        // The value is repeated unchanged and the signature is not renewed, so this manifest also
        // fails its signature. The expected code is the one for the repeated key, so that finding
        // must be reported ahead of the mismatch.
        manifest.replace("\"format\": 1,", "\"format\": 1, \"format\": 1,");
    }
    // The option goes in front of the command, where a setting for the whole run belongs.
    if (caseName.contains("--require-signed"))
        args.prepend("--require-signed");
    // Still empty unless a loose file was chosen above, so the remaining rows get a release,
    // altered or not.
    if (file.isEmpty())
        file = rawRelease("case.korvex", manifest, sig, img);
    if (caseName == "entry ../x") {
        // The good content again plus one entry whose name climbs out of the folder. Everything
        // the manifest names is intact, so the name must be what stops it.
        std::vector<RawEntry> e{{"manifest.json", manifest},
                                {"manifest.json.minisig", sig},
                                {"board-1.4.2.img", img},
                                {"board-1.4.2.bit", bitBytes_},
                                {"../x", "x"}};
        QVERIFY(release::test::writeAll(file, release::test::rawTarGz(e)));
    }
    // The archive itself is whole; four bytes follow its end.
    if (caseName == "data after the archive")
        QVERIFY(release::test::writeAll(file, release::test::readAll(file) + "more"));
    if (caseName == "release a FIFO") {
        // Nobody writes to this FIFO, so a plain open for reading would wait without end. The row
        // passes only if the type is checked without waiting.
        file = dir_.filePath("fifo.korvex");
        QFile::remove(file);
        QCOMPARE(mkfifo(QFile::encodeName(file).constData(), 0644), 0);
    }
    args << file;
    // The unknown key row gets no trusted key at all, and the look-alike row finds its keys in the
    // site folder; the others name the signing key on the command line.
    if (caseName != "unknown key" && !caseName.contains("in the folder"))
        args << "--trust" << key_.publicKeyFile;
    // A key file with the trusted key's id and other key bytes.
    QList<QByteArray> keyLines = release::test::readAll(key_.publicKeyFile).split('\n');
    QByteArray raw = QByteArray::fromBase64(keyLines[1]);
    // A minisign public key decodes to 42 bytes: 2 for the algorithm, 8 for the key id and 32 for
    // the key. Index 41 is the last byte of the key, so the id stays the same.
    raw[41] = char(raw[41] ^ 0x5a);
    keyLines[1] = raw.toBase64();
    const QString lookAlike = dir_.filePath("look-alike.pub");
    QVERIFY(release::test::writeAll(lookAlike, keyLines.join('\n')));
    if (caseName == "look-alike key with --trust")
        args << "--trust" << lookAlike;
    // The site folder is named after the row, so a changed mode or a folder turned into a file
    // does not carry over to the next row.
    const QString site = dir_.filePath("site-" + QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(site + "/trusted-keys.d"));
    QFile::remove(site + "/policy");
    if (!policy.isEmpty())
        QVERIFY(release::test::writeAll(site + "/policy",
                                        QString(policy).replace("@ID@", key_.keyId).toUtf8()));
    const QByteArray keys = QFile::encodeName(site + "/trusted-keys.d");
    if (caseName == "look-alike key in the folder") {
        // Two files in the folder claim one key id with different keys. Choosing either by its
        // order would be a guess, so the conflict itself is the error.
        QVERIFY(QFile::copy(key_.publicKeyFile, site + "/trusted-keys.d/a.pub"));
        QVERIFY(QFile::copy(lookAlike, site + "/trusted-keys.d/b.pub"));
    } else if (caseName == "key folder world-writable") {
        // chmod sets the mode exactly; a mode given at creation would be narrowed by the umask and
        // might not be world-writable.
        QCOMPARE(chmod(keys.constData(), 0777), 0);
    } else if (caseName == "policy world-writable") {
        QCOMPARE(chmod(QFile::encodeName(site + "/policy").constData(), 0666), 0);
    } else if (caseName == "key folder a file") {
        QVERIFY(QDir(site + "/trusted-keys.d").removeRecursively());
        QVERIFY(release::test::writeAll(site + "/trusted-keys.d", "a file"));
    } else if (caseName == "policy a FIFO") {
        // As with the release, a FIFO without a writer: reading the policy must fail on its type
        // and not hang.
        QCOMPARE(mkfifo(QFile::encodeName(site + "/policy").constData(), 0644), 0);
    }

    Run run(args, site);
    run.add("UNIT-1");
    run.add("UNIT-2");
    // Each row ends with the file error status, whatever the cause; the code in the error event
    // tells them apart.
    QCOMPARE(run.exec(), int(kExitFile));
    QCOMPARE(korvex::test::jsonSchemaProblems(Run::readStream(run.out)), QString());
    const std::vector<QJsonObject> errors = run.events("error");
    // One error for the run, not one for each of the two units: the files are judged before any
    // unit's turn.
    QCOMPARE(errors.size(), size_t(1));
    QCOMPARE(errors[0].value("code").toString(), code);
    QVERIFY2(errors[0].value("message").toString().endsWith("nothing was sent"),
             qPrintable(errors[0].value("message").toString()));
    QVERIFY(run.events("start").empty());
    // Zero commands means that not even a query reached a device, which is stricter than finding
    // its flash unchanged.
    for (const auto &d : run.devices)
        QCOMPARE(d->model().commandsTaken(), size_t(0));
}

// A stop signal that comes while the release, keys and policy are read (the
// signals blocked for the event loop, as korvex-flash blocks them) ends the
// process at once, by the signal, with nothing sent.
void TstFlashRelease::aStopSignalEndsTheReading_data()
{
    QTest::addColumn<int>("sig");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void TstFlashRelease::aStopSignalEndsTheReading()
{
    QFETCH(int, sig);
    const QString file = signedRelease("stop.korvex");
    QVERIFY(!file.isEmpty());
    Result<Options> parsed = parseCommandLine({"download", file, "--trust", key_.publicKeyFile});
    QVERIFY(parsed.ok());
    parsed.value.trustedKeysDir = site_ + "/trusted-keys.d";
    parsed.value.policyFile = site_ + "/policy";
    parsed.value.trustOwner = uint(getuid());
    // The control: the same options are read without trouble when no signal comes, so a child that
    // exits with 1 below would not be put down to a bad release.
    QVERIFY(checkFiles(parsed.value).ok()); // read whole when no signal comes
    // The signal is meant to end the process, so it is raised in a child; the test program must
    // outlive it to look at the result.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        const SignalWatch watch; // blocks them, as korvex-flash does
        // Blocked by the watch, the signal stays pending and does not act here. It takes effect
        // only if checkFiles() lets it through.
        raise(sig);              // comes while the files are read
        const bool planned = checkFiles(parsed.value).ok();
        // Reached only if the reading outlived the signal. _exit skips the exit handlers and the
        // stdio buffers copied from the parent, which would otherwise write the parent's pending
        // output a second time.
        _exit(planned ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // A child that exited normally fails here, and the message gives its status: 0 if the files
    // were read to the end, 1 if they were refused.
    QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("exit %1").arg(WEXITSTATUS(status))));
    QCOMPARE(WTERMSIG(status), sig);
}

void TstFlashRelease::show_data()
{
    QTest::addColumn<bool>("trusted");
    QTest::addColumn<bool>("tampered");
    QTest::addColumn<int>("exitCode");
    // %1 is filled in with the key id in show(), since the key is made anew for each run of the
    // program.
    QTest::addColumn<QString>("signatureLine");
    QTest::newRow("trusted") << true << false << int(kExitOk)
                             << "signature: signed by trusted key %1";
    // An unknown signer does not make show fail, though a download of such a release is refused:
    // show reports what the file is.
    QTest::newRow("key not trusted here")
        << false << false << int(kExitOk)
        << "signature: signed by key %1, which is not trusted here";
    QTest::newRow("manifest changed")
        << true << true << int(kExitFile)
        << "signature: INVALID: does not match its signature by key %1";
}

void TstFlashRelease::show()
{
    QFETCH(bool, trusted);
    QFETCH(bool, tampered);
    QFETCH(int, exitCode);
    QFETCH(QString, signatureLine);
    QString file = signedRelease("show.korvex");
    QVERIFY(!file.isEmpty());
    if (tampered) {
        const auto e = release::readArchive(release::test::readAll(file), {});
        QVERIFY(e.ok());
        // The empty notes become "x" while the old signature is kept. The parts still match their
        // hashes, so the signature is all that is wrong.
        file = rawRelease(
            "show-changed.korvex",
            QByteArray(e.value[0].bytes).replace("\"notes\": \"\"", "\"notes\": \"x\""),
            e.value[1].bytes, imgBytes_);
    }
    QStringList args{"release", "show", file};
    if (trusted)
        args << "--trust" << key_.publicKeyFile;
    QString text;
    QCOMPARE(command(args, &text), exitCode);
    // Also expected for the tampered release: its contents are listed even when the signature does
    // not hold.
    QVERIFY2(text.contains("version: 1.4.2\n"), qPrintable(text));
    QVERIFY2(text.contains(QString("part1: board-1.4.2.img (%1 bytes, SHA-256 %2)")
                               .arg(imgBytes_.size())
                               .arg(release::sha256Hex(imgBytes_))),
             qPrintable(text));
    QVERIFY2(text.contains(signatureLine.arg(key_.keyId)), qPrintable(text));
    // The trusted comment is vouched for by the signature, so it is looked for only where the key
    // is trusted and the manifest intact.
    if (trusted && !tampered) {
        const QString fp = fingerprintOf(key_.publicKeyFile);
        // 32 bytes of SHA-256 give 64 hex digits; an empty result from an unreadable key file
        // stops here.
        QCOMPARE(fp.size(), 64);
        QVERIFY2(text.contains(
                     QString("fingerprint %1); trusted comment: board 1.4.2 approved\n").arg(fp)),
                 qPrintable(text));
    }
}

// release create writes -o FILE and FILE.manifest.json: new regular files,
// an existing one only with --force, and in the signing step the release the
// unsigned step made of the very same manifest. Never through a symbolic link.
void TstFlashRelease::createReplacesOnlyWhatItMay_data()
{
    // "symlink", "same-release" and the other words are read by the branches of
    // createReplacesOnlyWhatItMay(), so both have to change together.
    QTest::addColumn<QString>("existing"); // what sits at the output beforehand
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("signing"); // the second step, --signature of an earlier create
    QTest::addColumn<bool>("replaced");

    QTest::newRow("a file, no --force") << "file" << false << false << false;
    QTest::newRow("a file, --force") << "file" << true << false << true;
    // The manifest beside the release is an output too: finding that name taken is enough to
    // refuse, even when the release's own name is free.
    QTest::newRow("its manifest only, no --force") << "manifest" << false << false << false;
    QTest::newRow("its manifest only, --force") << "manifest" << true << false << true;
    // --force permits replacing a regular file but not going through a link.
    QTest::newRow("a symbolic link, --force") << "symlink" << true << false << false;
    QTest::newRow("signing the release of this manifest")
        << "same-release" << false << true << true;
    QTest::newRow("signing over another release") << "other-release" << false << true << false;
    QTest::newRow("signing over another release, --force")
        << "other-release" << true << true << true;
}

void TstFlashRelease::createReplacesOnlyWhatItMay()
{
    QFETCH(QString, existing);
    QFETCH(bool, force);
    QFETCH(bool, signing);
    QFETCH(bool, replaced);

    // Each row has its own output name, as a file left by one row would count as an existing file
    // in the next.
    const QString out = dir_.filePath(QString("replace-%1.korvex").arg(QTest::currentDataTag()));
    const QString manifest = out + ".manifest.json";
    const QString target = dir_.filePath("link-target");
    const QByteArray before("not a release\n");
    QStringList create{"release", "create",    "--img", img_, "--bit",
                       bit_,      "--version", "1.4.2", "-o", out};
    // The signature comes from another release made of the same parts and version. It fits this
    // one because create makes the same manifest from the same inputs, whatever the output is
    // called.
    const QString signedOne = signing ? signedRelease("replace-source.korvex") : QString();
    if (signing)
        QVERIFY(!signedOne.isEmpty());

    QString watched = out; // the name whose content tells whether it was replaced
    if (existing == "file" || existing == "other-release") {
        QVERIFY(release::test::writeAll(out, before));
    } else if (existing == "manifest") {
        watched = manifest;
        QVERIFY(release::test::writeAll(manifest, before));
    } else if (existing == "symlink") {
        QVERIFY(release::test::writeAll(target, before));
        QVERIFY(QFile::link(target, out));
        // The link's target is watched, since that is the file a write through the link would
        // change.
        watched = target;
    } else if (existing == "same-release") {
        // Leaves an unsigned release and its manifest, just what the signing step finds in
        // ordinary use.
        QVERIFY(command(create) == kExitOk); // the unsigned step
    }
    if (signing)
        create << "--signature" << QString(signedOne + ".manifest.json.minisig") << "--trust"
               << key_.publicKeyFile;
    if (force)
        create << "--force";
    QString text;
    const int code = command(create, &text);
    QCOMPARE(code, replaced ? int(kExitOk) : int(kExitFile));
    if (!replaced) {
        // The message has to name the file that stood in the way, which is the manifest in the
        // manifest row.
        QVERIFY2(text.contains(QFileInfo(existing == "manifest" ? manifest : out).fileName()),
                 qPrintable(text));
        QCOMPARE(release::test::readAll(watched), before);
        // After a refusal a link must still be a link: unchanged target content alone would not
        // show that the link had been replaced.
        QCOMPARE(QFileInfo(out).isSymLink(), existing == "symlink");
    } else {
        // Opening it as a release tells more than a changed content would: the earlier text "not a
        // release" could not pass.
        QVERIFY2(release::openReleaseFile(out).ok(), qPrintable(text));
    }
}

// release create on a disk that takes no more than limit bytes per file (the
// process's file-size limit, SIGXFSZ ignored: each write past it fails as on
// a full disk): exit 4, and neither the release nor its manifest is left,
// nor a temporary file; a file that was there stays as it was.
// release create's inputs are the release engineer's own files: a link to an
// image (latest.img) is followed and the entry keeps the name it was given;
// what is not a regular file at the end of it is refused, never waited on.
void TstFlashRelease::createReadsItsInputsThroughLinks_data()
{
    QTest::addColumn<QString>("target"); // image, fifo
    QTest::addColumn<int>("exitCode");
    QTest::newRow("a link to the image") << "image" << int(kExitOk);
    QTest::newRow("a link to a FIFO") << "fifo" << int(kExitFile);
}

void TstFlashRelease::createReadsItsInputsThroughLinks()
{
    QFETCH(QString, target);
    QFETCH(int, exitCode);
    // The row's label becomes part of the file names, with dashes for its spaces.
    const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QString link = dir_.filePath(tag + "-latest.img");
    const QString fifo = dir_.filePath(tag + ".fifo");
    const QString out = dir_.filePath(tag + ".korvex");
    QFile::remove(link);
    QFile::remove(fifo);
    if (target == "fifo")
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // In both rows --img names a link, so the difference lies only in what the link leads to.
    QVERIFY(QFile::link(target == "fifo" ? fifo : img_, link));
    QString text;
    QCOMPARE(command({"release", "create", "--img", link, "--version", "1.0", "-o", out}, &text),
             exitCode);
    // A refused create must leave no output file, not even an empty one.
    QCOMPARE(QFileInfo::exists(out), exitCode == kExitOk);
    if (exitCode != kExitOk)
        return;
    const Result<release::OpenedRelease> r = release::openReleaseFile(out);
    QVERIFY2(r.ok(), qPrintable(r.error.message()));
    QCOMPARE(r.value.parts.size(), size_t(1));
    // The entry is called after the link, a-link-to-the-image-latest.img, and not board-1.4.2.img,
    // while the bytes below are those of the file it leads to.
    QCOMPARE(r.value.parts[0].file, QFileInfo(link).fileName());
    QCOMPARE(r.value.parts[0].bytes, imgBytes_);
}

void TstFlashRelease::createLeavesNothingOnAFullDisk_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("existing"); // a file at -o beforehand, replaced with --force
    QTest::newRow("a few hundred bytes fit") << 400 << false;
    // 1024 bytes is enough for the manifest, so here create could get one of its two files
    // written. Neither may remain.
    QTest::newRow("the manifest would fit, the release not") << 1024 << false;
    QTest::newRow("--force over a file") << 1024 << true;
}

void TstFlashRelease::createLeavesNothingOnAFullDisk()
{
    QFETCH(int, limit);
    QFETCH(bool, existing);
    // A folder for each row, so that listing it later shows everything create left behind and
    // nothing else.
    const QString folder = dir_.filePath(QString("full-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    const QString out = folder + "/r.korvex";
    const QByteArray before("an earlier file\n");
    if (existing)
        QVERIFY(release::test::writeAll(out, before));
    QStringList create{"release", "create",    "--img", img_, "--bit",
                       bit_,      "--version", "1.4.2", "-o", out};
    if (existing)
        create << "--force";
    rlimit was{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &was), 0);
    // Only the soft limit is lowered. The hard limit stays, so an ordinary process may raise the
    // soft one again afterwards.
    rlimit small = was;
    small.rlim_cur = rlim_t(limit);
    // The default action of SIGXFSZ ends the process. Ignored, it lets the write return an error,
    // which is what create has to deal with.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString text;
    // The limit also holds for the temporary file in which command() collects the output, so the
    // messages have to fit within it too, 400 bytes in the first row.
    const int code = command(create, &text);
    // Limit and handler are put back before the first check: a failing check returns from the
    // function and would leave the limit on for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, oldHandler);
    QCOMPARE(code, int(kExitFile));
    QVERIFY2(text.contains("free space"), qPrintable(text));
    QVERIFY2(!text.contains("SHA-256"), qPrintable(text)); // no success line
    // Hidden entries are listed as well, so a temporary file whose name starts with a dot would be
    // found.
    QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden
                                              | QDir::NoDotAndDotDot);
    // With a file there beforehand that one name is expected, without one nothing, so a leftover
    // manifest fails either row.
    QCOMPARE(left, existing ? QStringList{"r.korvex"} : QStringList{});
    if (existing)
        QCOMPARE(release::test::readAll(out), before);
}

// A link planted at an output's name after the checks, just before the new
// file takes its name: it is never written through, with or without --force;
// the link's target stays as it was, and a release whose manifest could not be
// placed is taken away again.
void TstFlashRelease::createNeverWritesThroughALink_data()
{
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("atManifest"); // planted at FILE.manifest.json, else at FILE
    QTest::addColumn<bool>("link");       // a symbolic link to another file, else a file
    QTest::addColumn<QString>("said");    // in the message: why it was refused
    QTest::newRow("a link at the release") << false << false << true << "is a symbolic link";
    QTest::newRow("a link at the release, --force")
        << true << false << true << "is a symbolic link";
    QTest::newRow("a link at the manifest") << false << true << true << "is a symbolic link";
    QTest::newRow("a link at the manifest, --force")
        << true << true << true << "is a symbolic link";
    // The rows with a regular file come without --force, as that option would allow replacing it
    // and there would be no refusal to see.
    QTest::newRow("a file at the release") << false << false << false << "exists; add --force";
    QTest::newRow("a file at the manifest") << false << true << false << "exists; add --force";
}

void TstFlashRelease::createNeverWritesThroughALink()
{
    QFETCH(bool, force);
    QFETCH(bool, atManifest);
    QFETCH(bool, link);
    QFETCH(QString, said);
    const QString folder = dir_.filePath(QString("race-%1").arg(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    const QString out = folder + "/r.korvex";
    // Kept outside the race folder, so the listing at the end does not count it.
    const QString victim = dir_.filePath(QString("victim-%1").arg(QTest::currentDataTag()));
    const QByteArray before("belongs to someone else\n");
    QVERIFY(release::test::writeAll(victim, before));
    const QString planted = atManifest ? out + ".manifest.json" : out;
    // The hook is called with the final name just before a staged file takes it, which places the
    // link after create's earlier checks every time, without a real race. It holds references to
    // this function's locals.
    StagedFile::setBeforePlaceHook([&](const QString &path) {
        // create places two files, the release and its manifest; the hook acts for the one this
        // row is about and leaves the other alone.
        if (path == planted)
            link ? QFile::link(victim, planted) : QFile::copy(victim, planted);
    });
    QStringList create{"release", "create",    "--img", img_, "--bit",
                       bit_,      "--version", "1.4.2", "-o", out};
    if (force)
        create << "--force";
    QString text;
    const int exit = command(create, &text);
    // Cleared before any check, because a failing check returns and would leave a hook that refers
    // to locals that are gone.
    StagedFile::setBeforePlaceHook({});
    QCOMPARE(exit, int(kExitFile));
    QVERIFY2(text.contains(said), qPrintable(text));
    QCOMPARE(release::test::readAll(victim), before);
    // Reads through the link or from the copy; either way the content must be the one planted, not
    // a release or a manifest.
    QCOMPARE(release::test::readAll(planted), before);
    QCOMPARE(QFileInfo(planted).isSymLink(), link);
    // Nothing else is left: not the release whose manifest could not be placed.
    const QStringList left = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden
                                                    | QDir::NoDotAndDotDot | QDir::System);
    // In the manifest rows the release had no obstacle at its own name, so its absence here shows
    // that it was taken back. QDir::System above makes links that lead nowhere and special files
    // count too.
    QCOMPARE(left, QStringList{QFileInfo(planted).fileName()});
}

// release show --json: one line, one release event valid under the published
// schema, naming the signer by id and fingerprint and its trusted comment when
// a trusted key signed it.
void TstFlashRelease::showJson_data()
{
    QTest::addColumn<QString>("kind"); // trusted, unknown, invalid, unsigned
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("signature");
    QTest::addColumn<QString>("policy");  // the site's policy; empty: none
    // What a run would do is kept apart from what show returns: a row can have a refusal and still
    // end with kExitOk.
    QTest::addColumn<QString>("refusal"); // the code a run would refuse it with; empty: sent
    QTest::newRow("trusted") << "trusted" << int(kExitOk) << "trusted" << QString() << QString();
    QTest::newRow("key not trusted here")
        << "unknown" << int(kExitOk) << "unknown-key" << QString() << "signature-unknown-key";
    QTest::newRow("manifest changed")
        << "invalid" << int(kExitFile) << "invalid" << QString() << "signature-invalid";
    QTest::newRow("unsigned") << "unsigned" << int(kExitOk) << "unsigned" << QString() << QString();
    // Under a policy that demands signatures show still succeeds for an unsigned release, but
    // reports it as not accepted.
    QTest::newRow("unsigned, signed only") << "unsigned" << int(kExitOk) << "unsigned"
                                           << "require-signed = yes\n"
                                           << "release-unsigned";
    // The signature is good and reported so; version 1.4.2 is below the minimum 2.0, and that
    // alone makes show end with the file error.
    QTest::newRow("trusted, withdrawn by min-version") << "trusted" << int(kExitFile) << "trusted"
                                                       << "min-version = 2.0\n"
                                                       << "release-too-old";
}

void TstFlashRelease::showJson()
{
    QFETCH(QString, kind);
    QFETCH(int, exitCode);
    QFETCH(QString, signature);
    QFETCH(QString, policy);
    QFETCH(QString, refusal);
    QString file = kind == "unsigned"
                       ? unsignedRelease("json-unsigned.korvex", {"--img", img_, "--bit", bit_})
                       : signedRelease("json.korvex");
    QVERIFY(!file.isEmpty());
    if (kind == "invalid") {
        const auto e = release::readArchive(release::test::readAll(file), {});
        QVERIFY(e.ok());
        // Same parts and signature, another version in the manifest, so the signature no longer
        // fits.
        file = rawRelease("json-changed.korvex",
                          QByteArray(e.value[0].bytes).replace("\"1.4.2\"", "\"1.4.3\""),
                          e.value[1].bytes, imgBytes_);
    }
    QStringList args{"release", "show", "--json", file};
    // Leaving the key out is all that makes the unknown case; the release is the same as in the
    // trusted one.
    if (kind != "unknown")
        args << "--trust" << key_.publicKeyFile;
    const QString policyFile = site_ + "/policy";
    // This policy goes into the site folder that the other tests share, so it is cleared before
    // use and removed again after the command.
    QFile::remove(policyFile);
    if (!policy.isEmpty())
        QVERIFY(release::test::writeAll(policyFile, policy.toUtf8()));
    QString text;
    const int code = command(args, &text);
    // Removed before the checks, because a failing check returns at once and the next test would
    // then run under this policy.
    QFile::remove(policyFile);
    QCOMPARE(code, exitCode);
    QCOMPARE(korvex::test::jsonSchemaProblems(text.toUtf8()), QString());
    const QStringList lines = text.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    const QJsonObject o = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    QCOMPARE(o.value("event").toString(), QStringLiteral("release"));
    QCOMPARE(o.value("accepted").toBool(), refusal.isEmpty());
    // A missing refusal object reads as an empty string, so this one line covers accepted and
    // refused releases.
    QCOMPARE(o.value("refusal").toObject().value("code").toString(), refusal);
    QCOMPARE(o.value("signature").toString(), signature);
    QCOMPARE(o.value("sha256").toString(), release::sha256Hex(release::test::readAll(file)));
    // No --product was given when the release was made, so these two are the ids create puts in by
    // default.
    QCOMPARE(o.value("productIds").toArray().size(), 2);
    QCOMPARE(o.value("parts").toArray().size(), 2);
    // The key id stands in the signature itself and so is known even when the key is not.
    QCOMPARE(o.value("keyId").toString(), kind == "unsigned" ? QString() : key_.keyId);
    // The fingerprint needs the key's own bytes, so it can be given only where --trust supplied
    // the key that signed. An altered manifest does not change which key that is.
    const bool knownKey = kind == "trusted" || kind == "invalid";
    QCOMPARE(o.value("keyFingerprint").toString(),
             knownKey ? fingerprintOf(key_.publicKeyFile) : QString());
    // An altered or unknown signer's comment is left out, since nothing vouches for it.
    QCOMPARE(o.value("trustedComment").toString(),
             kind == "trusted" ? QStringLiteral("board 1.4.2 approved") : QString());
    QCOMPARE(o.value("code").toString(),
             kind == "invalid" ? QStringLiteral("signature-invalid") : QString());
}

// Text from a release or a file name is shown on one line, its control
// characters and line breaks escaped: notes cannot forge a signature line or
// hide the rest, an entry name cannot forge a result line. JSON carries the
// text as it is.
void TstFlashRelease::releaseTextShownNotObeyed_data()
{
    QTest::addColumn<QString>("where"); // notes (release show), entry (download's refusal)
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("forged"); // a line that must not appear
    // The line break would start a line that looks like show's own verdict, and the escape
    // sequence after it tells a terminal to hide what follows.
    QTest::newRow("notes forge a signature line")
        << "notes"
        << "fine\nsignature: signed by trusted key 0123\x1b[8m"
        << "signature: signed by trusted key 0123";
    // A carriage return moves a terminal back to the start of the line, so the rest would be drawn
    // over the "notes:" in front of it.
    QTest::newRow("notes with a carriage return") << "notes"
                                                  << "x\rsignature: signed by trusted key 0123"
                                                  << "signature: signed by trusted key 0123";
    QTest::newRow("show: entry name forges a line") << "show-entry"
                                                    << "a\nkorvex-flash: UNIT-1: ok"
                                                    << "korvex-flash: UNIT-1: ok";
    QTest::newRow("download: entry name forges a result") << "entry"
                                                          << "a\nkorvex-flash: UNIT-1: ok\x1b[8m"
                                                          << "korvex-flash: UNIT-1: ok";
}

void TstFlashRelease::releaseTextShownNotObeyed()
{
    QFETCH(QString, where);
    QFETCH(QString, text);
    QFETCH(QString, forged);
    QString file;
    if (where == "notes") {
        // The text goes through create's own --notes option, so here the release is well formed
        // and show must succeed.
        file = unsignedRelease("hostile.korvex", {"--img", img_, "--bit", bit_, "--notes", text});
    } else {
        const QString good = unsignedRelease("hostile-base.korvex", {"--img", img_, "--bit", bit_});
        QVERIFY(!good.isEmpty());
        auto entries = release::readArchive(release::test::readAll(good), {});
        QVERIFY(entries.ok());
        std::vector<RawEntry> e;
        // Copies a good unsigned release entry by entry and adds one more whose name is the text;
        // create takes names from files and is not used for this.
        for (const auto &entry : entries.value)
            e.push_back({entry.name.toUtf8(), entry.bytes});
        e.push_back({text.toUtf8(), "x"});
        file = dir_.filePath("hostile-entry.korvex");
        QVERIFY(release::test::writeAll(file, release::test::rawTarGz(e)));
    }
    QVERIFY(!file.isEmpty());
    QString shown;
    QByteArray json;
    if (where == "entry") {
        // No --trust is given: an unsigned release with an odd entry is refused for the entry, and
        // the refusal quotes the name.
        Run run({"download", file}, site_);
        FakeKorvexDevice &unit = run.add("UNIT-1");
        QCOMPARE(run.exec(), int(kExitFile));
        shown = QString::fromUtf8(Run::readStream(run.err));
        json = Run::readStream(run.out);
        QCOMPARE(unit.model().commandsTaken(), size_t(0));
        const std::vector<QJsonObject> errors = run.events("error");
        QCOMPARE(errors.size(), size_t(1));
        QVERIFY(errors[0].value("message").toString().contains(text)); // as it is
    } else {
        const int code = command({"release", "show", file}, &shown);
        // Notes are free text and do no harm to the release; an entry name with control characters
        // makes it unusable, so show fails.
        QCOMPARE(code, where == "notes" ? int(kExitOk) : int(kExitFile));
        QString jsonText;
        QString jsonErr;
        // Run again for the JSON, with stderr caught apart so that no message gets mixed into the
        // text that is parsed.
        command({"release", "show", "--json", file}, &jsonText, &jsonErr);
        json = jsonText.toUtf8();
        if (where == "notes") {
            // JSON has its own escaping, so the notes must come back exactly, control characters
            // included.
            QCOMPARE(QJsonDocument::fromJson(json).object().value("notes").toString(), text);
            QVERIFY2(shown.contains("notes: " + escapeControlCharacters(text) + "\n"),
                     qPrintable(shown));
        }
    }
    QCOMPARE(korvex::test::jsonSchemaProblems(json), QString());
    // Neither raw byte may reach the terminal; the line breaks are dealt with by the loop below,
    // as the output has line breaks of its own.
    QVERIFY2(!shown.contains(QChar(0x1b)) && !shown.contains(QChar('\r')), qPrintable(shown));
    // The forged text may appear inside a line, after its escape, but must not begin one.
    for (const QString &line : shown.split('\n'))
        QVERIFY2(!line.startsWith(forged), qPrintable(shown));
    // The text must be shown escaped and not dropped, so that the reader can see what the release
    // contains.
    QVERIFY2(shown.contains(escapeControlCharacters(text)), qPrintable(shown));
}

QString TstFlashRelease::unsignedRelease(const QString &name, const QStringList &extra)
{
    const QString file = dir_.filePath(name);
    // As in signedRelease(), earlier files of this name go first, since create would refuse to
    // replace them.
    QFile::remove(file);
    QFile::remove(file + ".manifest.json");
    // The version is fixed here; extra has to bring at least one part, or create ends with a usage
    // error and the result is an empty string.
    const QStringList create = QStringList{"release", "create", "--version", "1.4.2", "-o", file}
                               + extra;
    return command(create) == kExitOk ? file : QString();
}

// download sends every part of a release; write-main only its part1,
// write-flash only its part2, write-fpga configures the FPGA with its
// bitstream (never with the controller image); verify compares with part2.
// A release without the part its command sends is refused before any unit.
void TstFlashRelease::commandSendsOnlyItsPart_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("holds"); // the release's parts: both, part1, part2
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("code");          // of the error event; empty: none
    // What ends up in the device is kept apart from what the report says, so a run that misreports
    // its parts fails even if the right bytes were sent.
    QTest::addColumn<QStringList>("sent");      // what the unit took: part1, part2, fpga
    QTest::addColumn<QStringList>("jsonParts"); // the result's "parts"
    using L = QStringList;
    QTest::newRow("download") << L{"download"} << "both" << int(kExitOk) << ""
                              << L{"part1", "part2"} << L{"part1", "part2"};
    QTest::newRow("write-main") << L{"write-main"} << "both" << int(kExitOk) << "" << L{"part1"}
                                << L{"part1"};
    QTest::newRow("write-flash") << L{"write-flash"} << "both" << int(kExitOk) << "" << L{"part2"}
                                 << L{"part2"};
    // The part taken from the release is the bitstream, but it goes into the FPGA and not into
    // flash, so both the unit and the result say fpga and not part2.
    QTest::newRow("write-fpga") << L{"write-fpga"} << "both" << int(kExitOk) << "" << L{"fpga"}
                                << L{"fpga"};
    QTest::newRow("download --both of both") << L{"--both", "download"} << "both" << int(kExitOk)
                                             << "" << L{"part1", "part2"} << L{"part1", "part2"};
    // A plain download takes what the release holds; with --both in the next row the same release
    // is refused for lacking part2.
    QTest::newRow("download of part1 alone")
        << L{"download"} << "part1" << int(kExitOk) << "" << L{"part1"} << L{"part1"};
    QTest::newRow("download --both of part1 alone")
        << L{"--both", "download"} << "part1" << int(kExitFile) << "part-missing" << L{} << L{};
    QTest::newRow("write-main without part1")
        << L{"write-main"} << "part2" << int(kExitFile) << "part-missing" << L{} << L{};
    QTest::newRow("write-flash without part2")
        << L{"write-flash"} << "part1" << int(kExitFile) << "part-missing" << L{} << L{};
    QTest::newRow("write-fpga without part2")
        << L{"write-fpga"} << "part1" << int(kExitFile) << "part-missing" << L{} << L{};
    QTest::newRow("verify without part2")
        << L{"verify"} << "part1" << int(kExitFile) << "part-missing" << L{} << L{};
}

void TstFlashRelease::commandSendsOnlyItsPart()
{
    QFETCH(QStringList, command);
    QFETCH(QString, holds);
    QFETCH(int, exitCode);
    QFETCH(QString, code);
    QFETCH(QStringList, sent);
    QFETCH(QStringList, jsonParts);
    QStringList parts;
    // Tests for the other part's name, so that "both" would add both lists. The signed release
    // below does not use them, as signedRelease() brings its own.
    if (holds != "part2")
        parts << "--img" << img_;
    if (holds != "part1")
        parts << "--bit" << bit_;
    const QString file = holds == "both" ? signedRelease("parts.korvex")
                                         : unsignedRelease("parts-" + holds + ".korvex", parts);
    QVERIFY(!file.isEmpty());
    // --trust is passed for the unsigned releases too, where there is no signature for it to
    // check.
    Run run(command << file << "--trust" << key_.publicKeyFile, site_);
    FakeKorvexDevice &unit = run.add("UNIT-1");
    QCOMPARE(run.exec(), exitCode);
    const QByteArray out = Run::readStream(run.out);
    QCOMPARE(korvex::test::jsonSchemaProblems(out), QString());
    const std::vector<QJsonObject> errors = run.events("error");
    if (!code.isEmpty()) {
        QCOMPARE(errors.size(), size_t(1));
        QCOMPARE(errors[0].value("code").toString(), code);
        QVERIFY2(errors[0].value("message").toString().endsWith("nothing was sent"),
                 qPrintable(errors[0].value("message").toString()));
        QCOMPARE(unit.model().commandsTaken(), size_t(0));
        // A refused run has no result to look at; the checks below are for runs that sent
        // something.
        return;
    }
    QVERIFY2(errors.empty(), out.constData());
    const auto &m = unit.model();
    // Each part is checked twice: equal to the source exactly when it was sent, and empty exactly
    // when it was not. Something half written would fail both, whichever way the row goes.
    QCOMPARE(m.flash(FlashPart::Part1) == bytesOf(imgBytes_), sent.contains("part1"));
    QCOMPARE(m.flash(FlashPart::Part1).empty(), !sent.contains("part1"));
    QCOMPARE(m.flash(FlashPart::Part2) == bytesOf(bitBytes_), sent.contains("part2"));
    QCOMPARE(m.flash(FlashPart::Part2).empty(), !sent.contains("part2"));
    // Looks at the FPGA's configuration apart from flash, so write-fpga must leave flash empty and
    // the flash commands must leave this empty.
    QCOMPARE(m.configuredBitstream() == bytesOf(bitBytes_), sent.contains("fpga"));
    QCOMPARE(m.configuredBitstream().empty(), !sent.contains("fpga"));
    const std::vector<QJsonObject> results = run.events("result");
    QCOMPARE(results.size(), size_t(1));
    QStringList told;
    for (const QJsonValue &v : results[0].value("parts").toArray())
        told << v.toString();
    // Compared as lists, so the order in which the parts are reported counts: part1 before part2.
    QCOMPARE(told, jsonParts);
}

// A unit whose product ID the release does not name takes no command and ends
// wrong-product (exit 3); under --all the other units go on. Loose files name
// no product and go to any unit.
void TstFlashRelease::wrongProductTakesNoCommand_data()
{
    QTest::addColumn<QString>("products"); // release create --product; "loose": loose files
    QTest::addColumn<bool>("all");
    QTest::addColumn<QList<int>>("unitProducts");
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<int>("exitCode");
    using P = QList<int>;
    using R = QStringList;
    // The 00F9 unit succeeds, yet the run as a whole ends with kExitNoDevice: one unit passed over
    // is enough to change the exit status.
    QTest::newRow("for 00F9: an 00F8 and an 00F9 unit, --all")
        << "00f9" << true << P{0x00F8, 0x00F9} << R{"wrong-product", "ok"} << int(kExitNoDevice);
    QTest::newRow("for 00F9: one 00F8 unit")
        << "00f9" << false << P{0x00F8} << R{"wrong-product"} << int(kExitNoDevice);
    QTest::newRow("for 00F8 and 00F9: both units, --all")
        << "00f8,00f9" << true << P{0x00F8, 0x00F9} << R{"ok", "ok"} << int(kExitOk);
    QTest::newRow("for 00F8: an 00F8 unit")
        << "00f8" << false << P{0x00F8} << R{"ok"} << int(kExitOk);
    QTest::newRow("loose files: any product")
        << "loose" << true << P{0x00F8, 0x00F9} << R{"ok", "ok"} << int(kExitOk);
}

void TstFlashRelease::wrongProductTakesNoCommand()
{
    QFETCH(QString, products);
    QFETCH(bool, all);
    QFETCH(QList<int>, unitProducts);
    QFETCH(QStringList, results);
    QFETCH(int, exitCode);
    // The bare image is the default; the other rows replace it with a release.
    QString file = img_;
    if (products != "loose") {
        QStringList extra{"--img", img_, "--bit", bit_};
        // --product is given once for each id: "00f8,00f9" becomes two options. The ids are hex,
        // so 00f9 matches a unit made with 0x00F9.
        for (const QString &p : products.split(','))
            extra << "--product" << p;
        file = unsignedRelease("product.korvex", extra);
        QVERIFY(!file.isEmpty());
    }
    QStringList args{"download", file};
    if (all)
        args.prepend("--all");
    Run run(args, site_);
    for (int i = 0; i < unitProducts.size(); ++i) {
        // Done by hand and not with add(), because the product id has to be passed when the device
        // is made. Index 0 becomes UNIT-1.
        run.devices.push_back(
            std::make_unique<FakeKorvexDevice>(run.backend, uint16_t(unitProducts[i])));
        run.devices.back()->devSetup().info.serialNumber = QString("UNIT-%1").arg(i + 1);
        run.devices.back()->plug();
    }
    QCOMPARE(run.exec(), exitCode);
    QCOMPARE(korvex::test::jsonSchemaProblems(Run::readStream(run.out)), QString());
    const std::vector<QJsonObject> told = run.events("result");
    QCOMPARE(told.size(), size_t(results.size()));
    for (int i = 0; i < results.size(); ++i) {
        const QString serial = QString("UNIT-%1").arg(i + 1);
        // Results are looked up by serial number, since units that run side by side may finish in
        // another order than they were plugged in.
        const auto it = std::find_if(told.begin(), told.end(), [&](const QJsonObject &o) {
            return o.value("device").toString() == serial;
        });
        QVERIFY2(it != told.end(), qPrintable(serial));
        QCOMPARE(it->value("result").toString(), results[i]);
        const auto &m = run.devices[size_t(i)]->model();
        if (results[i] == "wrong-product") {
            QCOMPARE(it->value("code").toString(), QStringLiteral("wrong-product"));
            QCOMPARE(it->value("exitCode").toInt(), int(kExitNoDevice));
            QVERIFY(it->value("reason").toString().contains("nothing was sent"));
            // The product is checked from what the unit shows when it is found, so refusing it
            // takes no command at all.
            QCOMPARE(m.commandsTaken(), size_t(0));
        } else {
            // Only part1 is compared, as the loose file row sends nothing else.
            QVERIFY(m.flash(FlashPart::Part1) == bytesOf(imgBytes_));
        }
    }
}

// Runs without a GUI application object, so no display is needed; the event loop that exec() waits
// in is still there.
QTEST_GUILESS_MAIN(TstFlashRelease)
#include "tst_flash_release.moc"
