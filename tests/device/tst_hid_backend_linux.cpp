// What the Linux backend does without a HID device: it refuses every path that
// is not a hidraw node listed in sysfs, with the errno value that says why, and
// leaves no descriptor behind. (With devices it is exercised in the VM, e2e/.)
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

#include "device/linux/hid_backend_linux.h"

using namespace korvex;

namespace {

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

} // namespace

class TestHidBackendLinux : public QObject {
    Q_OBJECT
private slots:
    void openRefusesWhatIsNoHidrawNode_data();
    void openRefusesWhatIsNoHidrawNode();
    void regularFileNamedLikeANodeIsRefused();
};

void TestHidBackendLinux::openRefusesWhatIsNoHidrawNode_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<uint>("error");
    // /dev/null opens: only the check that follows the open refuses it.
    QTest::newRow("character device, not hidraw") << QStringLiteral("/dev/null") << uint(ENODEV);
    QTest::newRow("hidraw name, no such node") << QStringLiteral("/dev/hidraw987654") << uint(ENOENT);
    QTest::newRow("empty") << QString() << uint(ENODEV);
    QTest::newRow("directory") << QStringLiteral("/dev/") << uint(ENODEV);
}

void TestHidBackendLinux::openRefusesWhatIsNoHidrawNode()
{
    QFETCH(QString, path);
    QFETCH(uint, error);
    const auto backend = createLinuxHidBackend();
    const int before = openDescriptors();
    uint32_t code = 0;
    QVERIFY(!backend->open(path, &code));
    QCOMPARE(code, uint32_t(error));
    QCOMPARE(openDescriptors(), before);
}

void TestHidBackendLinux::regularFileNamedLikeANodeIsRefused()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fake = dir.filePath(QStringLiteral("hidraw0"));
    QFile f(fake);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    const auto backend = createLinuxHidBackend();
    const int before = openDescriptors();
    uint32_t code = 0;
    QVERIFY(!backend->open(fake, &code));
    QCOMPARE(code, uint32_t(ENODEV));
    QCOMPARE(openDescriptors(), before);
    QCOMPARE(f.size(), qint64(0));   // nothing was written into it
}

QTEST_GUILESS_MAIN(TestHidBackendLinux)
#include "tst_hid_backend_linux.moc"
