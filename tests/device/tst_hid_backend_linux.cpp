// What the Linux backend does without a HID device: it refuses every path that
// is not a hidraw node listed in sysfs, with the errno value that says why, and
// leaves no descriptor behind; a handle's read waits on its wake-up descriptor;
// a handle on a node played by a script (its system calls replaced) bounds its
// waits and words an unplug as ENODEV; the udev monitor's socket is enlarged,
// and its overflow asks for a rescan. (With devices: tst_hid_backend_umockdev
// on a fake tree, and the VM, e2e/.)
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <libudev.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device/linux/hid_backend_linux.h"
#include "device/linux/hidraw_handle.h"
#include "support/hid_results.h"

using namespace korvex;
using korvex::test::bytesOrErrno;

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

// The longest a write may wait in all for a node that does not take its report.
constexpr int kWriteWaitLimitMs = 1000;
// More tries than a write that gives up in time ever makes; a write that
// spins reaches kEndless, where the script lets it through.
constexpr int kSpinTries = 64;
constexpr int kEndless = 100000;
constexpr size_t kReportBytes = 129;
// How long the backend may take to ask for a rescan after its monitor overflowed.
constexpr int kRescanLimitMs = 5000;

// A hidraw node played by a script. Each write(2) fails with refusalError the
// first refusals times, then takes the report; poll(2) answers pollResult with
// pollEvents on the node (-1: fails with EINTR); read(2) fails with readError.
struct ScriptedNode {
    int refusalError = EAGAIN;
    int refusals = 0;
    int pollResult = 1;
    short pollEvents = POLLOUT;
    int readError = EIO;
    // What the handle did.
    int writes = 0;
    int polls = 0;
    int longestWaitMs = 0;
    bool waitedForever = false;
};

HidrawSystemCalls callsOf(ScriptedNode &node)
{
    HidrawSystemCalls calls;
    calls.write = [&node](int, const void *, size_t len) -> ssize_t {
        if (node.writes++ < node.refusals) {
            errno = node.refusalError;
            return -1;
        }
        return ssize_t(len);
    };
    calls.poll = [&node](pollfd *fds, nfds_t count, int timeoutMs) -> int {
        ++node.polls;
        node.waitedForever = node.waitedForever || timeoutMs < 0;
        node.longestWaitMs = std::max(node.longestWaitMs, timeoutMs);
        if (node.pollResult < 0) {
            errno = EINTR;
            return -1;
        }
        for (nfds_t i = 0; i < count; ++i)
            fds[i].revents = 0;
        if (node.pollResult > 0)
            fds[0].revents = node.pollEvents;
        return node.pollResult;
    };
    calls.read = [&node](int, void *, size_t) -> ssize_t {
        errno = node.readError;
        return -1;
    };
    return calls;
}

// A handle on the scripted node (its descriptor: an eventfd the handle closes).
std::unique_ptr<HidHandle> scriptedHandle(ScriptedNode &node)
{
    return adoptHidrawDescriptor(::eventfd(0, EFD_CLOEXEC), callsOf(node)).value;
}

// A node that keeps saying it is readable and then has nothing to read: read(2)
// fails with EAGAIN the first refusals times, then returns a whole report.
// poll(2) on the node answers at once (readable, and the wake-up descriptor as
// it really is); a poll without the node (on the wake-up descriptor alone)
// really waits. A read that asks the node more than kEndless times, or still
// asks after kGiveUpMs, is ended by a broken wake-up descriptor, so that a read
// that spins or never ends fails instead. Used by one thread at a time.
struct RefusingNode {
    int fd = -1; // the node's descriptor: an eventfd nobody writes
    int refusals = 0;
    int reads = 0;
    QElapsedTimer since;           // started when the read starts
    std::vector<int> nodeWaitsMs;  // the timeout of each poll that asked the node
    std::vector<qint64> askedAtMs; // and when it asked, counted from since
    static constexpr qint64 kGiveUpMs = 5000;
};

HidrawSystemCalls callsOf(RefusingNode &node)
{
    HidrawSystemCalls calls;
    calls.write = [](int, const void *, size_t len) { return ssize_t(len); };
    calls.read = [&node](int, void *buf, size_t len) -> ssize_t {
        if (node.reads++ < node.refusals) {
            errno = EAGAIN;
            return -1;
        }
        std::memset(buf, 0x5A, len);
        return ssize_t(len);
    };
    calls.poll = [&node](pollfd *fds, nfds_t count, int timeoutMs) -> int {
        pollfd *const end = fds + count;
        pollfd *const nodeEntry = std::find_if(fds, end,
                                               [&](const pollfd &p) { return p.fd == node.fd; });
        if (nodeEntry == end)
            return ::poll(fds, count, timeoutMs);
        node.nodeWaitsMs.push_back(timeoutMs);
        node.askedAtMs.push_back(node.since.elapsed());
        if (node.nodeWaitsMs.size() > size_t(kEndless)
            || node.askedAtMs.back() > RefusingNode::kGiveUpMs) {
            for (pollfd *p = fds; p != end; ++p)
                p->revents = p == nodeEntry ? POLLIN : POLLNVAL;
            return int(count);
        }
        if (::poll(fds, count, 0) < 0)
            return -1;
        nodeEntry->revents = POLLIN;
        return int(std::count_if(fds, end, [](const pollfd &p) { return p.revents != 0; }));
    };
    return calls;
}

// The socket descriptor opened since before; -1 when there is not exactly one.
int newSocket(const QStringList &before)
{
    int found = -1;
    for (const QString &n : descriptorNumbers()) {
        if (before.contains(n))
            continue;
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/self/fd/") + n);
        char target[64] = {};
        const ssize_t len = ::readlink(link.constData(), target, sizeof target - 1);
        if (len > 0 && QByteArray(target, int(len)).startsWith("socket:")) {
            if (found >= 0)
                return -1;
            found = n.toInt();
        }
    }
    return found;
}

int receiveBufferBytes(int fd)
{
    int bytes = 0;
    socklen_t size = sizeof bytes;
    return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : -1;
}

// A netlink socket whose receive queue has overflowed: its next recvmsg(2)
// fails with ENOBUFS, as a udev monitor's does after a burst of events. The
// kernel's answers to many requests (each acknowledged) do not fit its
// smallest receive buffer. -1 on failure.
int overflowedNetlinkSocket()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return -1;
    const int smallest = 1; // the kernel raises it to its minimum
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    constexpr int kRequests = 64;
    for (int i = 0; i < kRequests; ++i) {
        struct {
            nlmsghdr header;
            ifinfomsg body;
        } request = {};
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_GETLINK;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        request.header.nlmsg_seq = uint32_t(i + 1);
        request.body.ifi_family = AF_UNSPEC;
        request.body.ifi_index = 1; // the loopback interface
        if (::send(fd, &request, sizeof request, 0) < 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

} // namespace

class TestHidBackendLinux : public QObject {
    Q_OBJECT
private slots:
    void openRefusesWhatIsNoHidrawNode_data();
    void openRefusesWhatIsNoHidrawNode();
    void regularFileNamedLikeANodeIsRefused();
    void cancelEndsAReadThatWaitsForever();
    void aBrokenWakeDescriptorIsAnErrorNotACancel();
    void aWriteWaitsBoundedAndNeverSpins_data();
    void aWriteWaitsBoundedAndNeverSpins();
    void aReadWordsAnUnplugAsNoDevice_data();
    void aReadWordsAnUnplugAsNoDevice();
    void aRefusedReadAsksAgainWithinItsOneDeadline_data();
    void aRefusedReadAsksAgainWithinItsOneDeadline();
    void theMonitorSocketIsEnlarged();
    void anOverflowOfTheMonitorAsksForARescan();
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
    const Result<std::unique_ptr<HidHandle>> opened = backend->open(path);
    QVERIFY(!opened.value);
    QCOMPARE(opened.error.code(), ErrorCode::Removed); // nothing of its kind is there
    QCOMPARE(uint(opened.error.systemError()), error);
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
    const Result<std::unique_ptr<HidHandle>> opened = backend->open(fake);
    QVERIFY(!opened.value);
    QCOMPARE(opened.error.systemError(), ENODEV);
    QCOMPARE(openDescriptors(), before);
    QCOMPARE(f.size(), qint64(0)); // nothing was written into it
}

void TestHidBackendLinux::cancelEndsAReadThatWaitsForever()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const int fifo = openSilentFifo(dir);
    QVERIFY(fifo >= 0);
    const std::unique_ptr<HidHandle> handle = adoptHidrawDescriptor(fifo).value;
    QVERIFY(handle);
    std::promise<int> result;
    std::future<int> done = result.get_future();
    std::thread reader([&] {
        uint8_t buf[129];
        result.set_value(bytesOrErrno(handle->read(buf, sizeof buf, HidHandle::kWaitForever)));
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
    std::unique_ptr<HidHandle> handle = adoptHidrawDescriptor(fifo).value;
    QVERIFY(handle);
    QStringList added = descriptorNumbers();
    for (const QString &n : before)
        added.removeOne(n);
    QCOMPARE(added.size(), 1); // the handle's wake-up descriptor
    QCOMPARE(::close(added.front().toInt()), 0);
    uint8_t buf[129];
    const Result<size_t> read = handle->read(buf, sizeof buf, HidHandle::kWaitForever);
    QCOMPARE(read.error.code(), ErrorCode::ReadError);
    QCOMPARE(read.error.systemError(), EBADF);
    handle.reset(); // closes the number once more, which nothing else holds
}

void TestHidBackendLinux::aWriteWaitsBoundedAndNeverSpins_data()
{
    QTest::addColumn<int>("refusalError");
    QTest::addColumn<int>("refusals");
    QTest::addColumn<int>("pollResult");
    QTest::addColumn<int>("pollEvents");
    QTest::addColumn<int>("result");
    QTest::addColumn<uint>("error");
    const int sent = int(kReportBytes);
    QTest::newRow("full once, then taken") << EAGAIN << 1 << 1 << int(POLLOUT) << sent << 0u;
    QTest::newRow("never ready: the wait ends")
        << EAGAIN << kEndless << 0 << 0 << -1 << uint(EAGAIN);
    QTest::newRow("ready yet refusing: no spin")
        << EAGAIN << kEndless << 1 << int(POLLOUT) << -1 << uint(EAGAIN);
    QTest::newRow("every wait interrupted") << EAGAIN << kEndless << -1 << 0 << -1 << uint(EAGAIN);
    QTest::newRow("every write interrupted")
        << EINTR << kEndless << 1 << int(POLLOUT) << -1 << uint(EAGAIN);
    QTest::newRow("gone during the wait")
        << EAGAIN << kEndless << 1 << int(POLLHUP) << -1 << uint(ENODEV);
    // A USB device being unplugged fails its transfers before the node goes.
    QTest::newRow("unplugged: EPROTO") << EPROTO << 1 << 1 << 0 << -1 << uint(ENODEV);
    QTest::newRow("unplugged: ESHUTDOWN") << ESHUTDOWN << 1 << 1 << 0 << -1 << uint(ENODEV);
    QTest::newRow("a refused report is no unplug") << EINVAL << 1 << 1 << 0 << -1 << uint(EINVAL);
}

void TestHidBackendLinux::aWriteWaitsBoundedAndNeverSpins()
{
    ScriptedNode node;
    QFETCH(int, refusalError);
    QFETCH(int, refusals);
    QFETCH(int, pollResult);
    QFETCH(int, pollEvents);
    node.refusalError = refusalError;
    node.refusals = refusals;
    node.pollResult = pollResult;
    node.pollEvents = short(pollEvents);
    const std::unique_ptr<HidHandle> handle = scriptedHandle(node);
    QVERIFY(handle);
    const uint8_t report[kReportBytes] = {};
    const Result<size_t> written = handle->write(report, sizeof report);
    QTEST(written.ok() ? int(written.value) : -1, "result");
    if (!written.ok()) {
        // A unit that has gone is Removed, from the write's own errno.
        const bool gone = written.error.systemError() == ENODEV;
        QCOMPARE(written.error.code(), gone ? ErrorCode::Removed : ErrorCode::WriteError);
        QTEST(uint(written.error.systemError()), "error");
    }
    QVERIFY2(!node.waitedForever, "a write waited without a time limit");
    QVERIFY2(node.longestWaitMs <= kWriteWaitLimitMs, "one wait was longer than the write's limit");
    QVERIFY2(node.writes <= kSpinTries, qPrintable(QStringLiteral("%1 tries").arg(node.writes)));
}

void TestHidBackendLinux::aReadWordsAnUnplugAsNoDevice_data()
{
    QTest::addColumn<int>("readError");
    QTest::addColumn<int>("pollEvents");
    QTest::addColumn<uint>("error");
    QTest::newRow("EPROTO") << EPROTO << int(POLLIN) << uint(ENODEV);
    QTest::newRow("ESHUTDOWN") << ESHUTDOWN << int(POLLIN) << uint(ENODEV);
    QTest::newRow("EIO with the hang-up") << EIO << int(POLLIN | POLLHUP) << uint(ENODEV);
    QTest::newRow("EIO alone is no unplug") << EIO << int(POLLIN) << uint(EIO);
}

void TestHidBackendLinux::aReadWordsAnUnplugAsNoDevice()
{
    ScriptedNode node;
    QFETCH(int, readError);
    QFETCH(int, pollEvents);
    node.readError = readError;
    node.pollEvents = short(pollEvents);
    const std::unique_ptr<HidHandle> handle = scriptedHandle(node);
    QVERIFY(handle);
    uint8_t buf[kReportBytes];
    const Result<size_t> read = handle->read(buf, sizeof buf, 100);
    QFETCH(uint, error);
    QCOMPARE(read.error.code(), error == ENODEV ? ErrorCode::Removed : ErrorCode::ReadError);
    QCOMPARE(uint(read.error.systemError()), error);
}

// A node that says it is readable and then refuses the read (EAGAIN) is asked
// again within the read's one deadline, never more often than about once a
// millisecond: a read that looks only, or whose time is up, returns nothing;
// one that waits forever sleeps between the asks until it is cancelled.
void TestHidBackendLinux::aRefusedReadAsksAgainWithinItsOneDeadline_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<int>("refusals");
    QTest::addColumn<int>("cancelAfterMs"); // -1: no cancel
    QTest::addColumn<int>("result");
    const int report = int(kReportBytes);
    QTest::newRow("refused 3 times, then a report") << 2000 << 3 << -1 << report;
    QTest::newRow("refused until the time is up") << 200 << kEndless << -1 << 0;
    QTest::newRow("looking only, refused") << 0 << kEndless << -1 << 0;
    QTest::newRow("waiting forever, refused until cancelled")
        << HidHandle::kWaitForever << kEndless << 200 << 0;
}

void TestHidBackendLinux::aRefusedReadAsksAgainWithinItsOneDeadline()
{
    QFETCH(int, timeoutMs);
    QFETCH(int, refusals);
    QFETCH(int, cancelAfterMs);
    RefusingNode node;
    node.refusals = refusals;
    node.fd = ::eventfd(0, EFD_CLOEXEC);
    QVERIFY(node.fd >= 0);
    const std::unique_ptr<HidHandle> handle = adoptHidrawDescriptor(node.fd, callsOf(node)).value;
    QVERIFY(handle);
    std::thread canceller;
    if (cancelAfterMs >= 0) {
        canceller = std::thread([&handle, cancelAfterMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancelAfterMs));
            handle->cancelRead();
        });
    }
    uint8_t buf[kReportBytes];
    node.since.start();
    const Result<size_t> read = handle->read(buf, sizeof buf, timeoutMs);
    const qint64 tookMs = node.since.elapsed();
    if (canceller.joinable())
        canceller.join();
    const std::vector<int> &waits = node.nodeWaitsMs;
    qInfo("%zu asks of the node in %lld ms", waits.size(), (long long)tookMs);
    QTEST(bytesOrErrno(read), "result");
    if (refusals < kEndless)
        QCOMPARE(waits.size(), size_t(refusals + 1)); // asked again after each refusal
    QVERIFY2(waits.size() <= size_t(tookMs + 2),
             qPrintable(QStringLiteral("%1 asks in %2 ms").arg(waits.size()).arg(tookMs)));
    // One deadline for the whole read: no ask waits longer than what was left
    // of the read's time when it asked (give or take the clocks' milliseconds).
    // The read set its deadline at the latest at its first ask: on a loaded
    // machine that can be some milliseconds after the clock here started, and
    // an ask that comes late, after the deadline, waits 0 ms.
    constexpr qint64 kClockSlackMs = 2;
    for (size_t i = 0; i < waits.size(); ++i) {
        if (timeoutMs < 0) {
            QCOMPARE(waits[i], HidHandle::kWaitForever);
            continue;
        }
        const qint64 leftMs = std::max<qint64>(0,
                                               timeoutMs - (node.askedAtMs[i] - node.askedAtMs[0]));
        QVERIFY2(waits[i] >= 0 && waits[i] <= leftMs + kClockSlackMs,
                 qPrintable(QStringLiteral("ask %1 at %2 ms waited up to %3 ms")
                                .arg(i)
                                .arg(node.askedAtMs[i])
                                .arg(waits[i])));
    }
}

// The monitor's socket holds more than a socket of its kind by default, so
// that a hub's worth of plug events does not overflow it, and no less than a
// monitor as libudev makes it (which enlarges its socket itself where it can).
void TestHidBackendLinux::theMonitorSocketIsEnlarged()
{
    const int plain = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    QVERIFY(plain >= 0);
    const int byDefault = receiveBufferBytes(plain);
    ::close(plain);
    struct udev *udev = udev_new();
    QVERIFY(udev);
    struct udev_monitor *own = udev_monitor_new_from_netlink(udev, "udev");
    const int byLibudev = own ? receiveBufferBytes(udev_monitor_get_fd(own)) : -1;
    if (own)
        udev_monitor_unref(own);
    udev_unref(udev);
    const QStringList before = descriptorNumbers();
    const auto backend = createLinuxHidBackend();
    const int monitor = newSocket(before);
    QVERIFY2(monitor >= 0, "the backend opened no monitor socket");
    const int enlarged = receiveBufferBytes(monitor);
    qInfo("monitor receive buffer %d bytes, libudev's own %d, a socket's default %d", enlarged,
          byLibudev, byDefault);
    QVERIFY(byDefault > 0);
    QVERIFY(enlarged > byDefault);
    QVERIFY(enlarged >= byLibudev);
}

// Events lost to an overflow of the monitor's socket (its next receive fails
// with ENOBUFS) are made good by a rescan: the change handler runs.
void TestHidBackendLinux::anOverflowOfTheMonitorAsksForARescan()
{
    const QStringList before = descriptorNumbers();
    const auto backend = createLinuxHidBackend();
    const int monitor = newSocket(before);
    QVERIFY2(monitor >= 0, "the backend opened no monitor socket");
    int rescans = 0;
    backend->setChangeHandler([&rescans] { ++rescans; });
    QCoreApplication::processEvents();
    QCOMPARE(rescans, 0);
    // The overflowed socket takes the monitor's descriptor number.
    const int overflowed = overflowedNetlinkSocket();
    QVERIFY(overflowed >= 0);
    QCOMPARE(::dup3(overflowed, monitor, O_CLOEXEC), monitor);
    ::close(overflowed);
    QTRY_VERIFY_WITH_TIMEOUT(rescans > 0, kRescanLimitMs);
}

QTEST_GUILESS_MAIN(TestHidBackendLinux)
#include "tst_hid_backend_linux.moc"
