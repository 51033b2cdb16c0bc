// What the Linux backend does without a HID device: it refuses every path that
// is not a hidraw node listed in sysfs, with the errno value that says why, and
// leaves no descriptor behind; a handle's read waits on its wake-up descriptor.
// (With devices: tst_hid_backend_umockdev on a fake tree, and the VM, e2e/.)
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/linux/hid_backend_linux.h"
#include "device/linux/hidraw_handle.h"

using namespace korvex;

namespace {

int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// A FIFO that never gets data, open for reading and writing (so that it never
// reports a hang-up) and not blocking, as a hidraw node is opened.
int openSilentFifo(const QTemporaryDir &dir)
{
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("silent")));
    if (::mkfifo(path.constData(), 0600) != 0)
        return -1;
    return ::open(path.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

// The descriptors open now, by number.
QStringList descriptorNumbers()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System);
}

// How long a read that would wait forever may take to end: if the handle
// ignored its wake-up, it would never end (a byte into the FIFO then frees it).
constexpr auto kReadEndLimit = std::chrono::seconds(5);

} // namespace

class TestHidBackendLinux : public QObject {
    Q_OBJECT
private slots:
    void openRefusesWhatIsNoHidrawNode_data();
    void openRefusesWhatIsNoHidrawNode();
    void regularFileNamedLikeANodeIsRefused();
    void cancelEndsAReadThatWaitsForever();
    void aBrokenWakeDescriptorIsAnErrorNotACancel();
};

void TestHidBackendLinux::openRefusesWhatIsNoHidrawNode_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<uint>("error");
    // /dev/null opens: only the check that follows the open refuses it.
    QTest::newRow("character device, not hidraw") << QStringLiteral("/dev/null") << uint(ENODEV);
    QTest::newRow("hidraw name, no such node")
        << QStringLiteral("/dev/hidraw987654") << uint(ENOENT);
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
    QCOMPARE(f.size(), qint64(0)); // nothing was written into it
}

void TestHidBackendLinux::cancelEndsAReadThatWaitsForever()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int fifo = openSilentFifo(dir);
    QVERIFY(fifo >= 0);
    uint32_t error = 0;
    const std::unique_ptr<HidHandle> handle = adoptHidrawDescriptor(fifo, &error);
    QVERIFY(handle);
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread reader([&] {
        uint8_t buf[129];
        result.set_value(handle->read(buf, sizeof buf, HidHandle::kWaitForever));
    });
    // The reader is waiting (or about to): nothing can end its read but the cancel.
    QCOMPARE(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    QElapsedTimer sinceCancel;
    sinceCancel.start();
    handle->cancelRead();
    const bool ended = done.wait_for(kReadEndLimit) == std::future_status::ready;
    const qint64 ns = sinceCancel.nsecsElapsed();
    if (!ended) {
        const char byte = 0;
        QCOMPARE(::write(fifo, &byte, 1), ssize_t(1));
    }
    reader.join();
    QVERIFY2(ended, "the read went on after cancelRead()");
    QCOMPARE(done.get(), 0);
    qInfo("cancelRead() to the end of the read: %.3f ms", double(ns) / 1e6);
}

void TestHidBackendLinux::aBrokenWakeDescriptorIsAnErrorNotACancel()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int fifo = openSilentFifo(dir);
    QVERIFY(fifo >= 0);
    const QStringList before = descriptorNumbers();
    uint32_t error = 0;
    std::unique_ptr<HidHandle> handle = adoptHidrawDescriptor(fifo, &error);
    QVERIFY(handle);
    QStringList added = descriptorNumbers();
    for (const QString &n : before)
        added.removeOne(n);
    QCOMPARE(added.size(), 1); // the handle's wake-up descriptor
    QCOMPARE(::close(added.front().toInt()), 0);
    uint8_t buf[129];
    QCOMPARE(handle->read(buf, sizeof buf, HidHandle::kWaitForever), -1);
    QCOMPARE(handle->lastError(), uint32_t(EBADF));
    handle.reset(); // closes the number once more, which nothing else holds
}

QTEST_GUILESS_MAIN(TestHidBackendLinux)
#include "tst_hid_backend_linux.moc"
