// End-to-end scenarios on the kernel's HID stack: the real main window with the
// real hidraw/libudev backend, the real clock and event loop, against virtual
// Korvex devices made by korvex-sim through /dev/uhid. Runs as root inside the
// test VM (e2e/run-e2e.sh); prints "PASS name" or "FAIL name: why" per scenario
// and "N passed, M failed" at the end.
//
//   korvex-e2e --sim PATH --work DIR --rules 70-korvex.rules [--only NAME[,NAME...]]
//   korvex-e2e --child no_rw_access     (run by the scenario as another user)
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>

#include "app/DevReader.h"
#include "app/history_list.h"
#include "device/command_packet.h"
#include "device/event_pump.h"
#include "device/hid_controller.h"
#include "device/linux/hid_backend_linux.h"

namespace {

constexpr int kDeviceWaitMs = 20000; // a device appearing or vanishing under TCG
constexpr int kSettleMs = 1500;      // quiet time after which no further line is due
constexpr int kSimStartMs = 10000;
constexpr int kSimStopMs = 10000;
constexpr const char *kProduct = "Korvex Simulator";
constexpr uid_t kNobody = 65534;
constexpr int kPoolDrainMs = 1000;
constexpr int kUdevDrainS = 240; // udevd under TCG after a storm of device events

QString g_simPath;
QString g_workDir;
QString g_rulesFile; // packaging/70-korvex.rules

void pumpFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

bool waitUntil(const std::function<bool()> &cond, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

QByteArray randomBytes(qsizetype n, const QByteArray &head)
{
    QByteArray b(n, '\0');
    auto *rng = QRandomGenerator::global();
    for (qsizetype i = 0; i < n; ++i)
        b[i] = char(rng->bounded(256));
    b.replace(0, head.size(), head);
    return b;
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The /dev/hidrawN node of the uhid device with this serial (HID_UNIQ), or empty.
QString hidrawNodeFor(const QString &serial)
{
    const QDir cls(QStringLiteral("/sys/class/hidraw"));
    for (const QString &name : cls.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QByteArray uevent = readBytes(cls.filePath(name + QStringLiteral("/device/uevent")));
        if (uevent.contains(QByteArray("HID_UNIQ=") + serial.toUtf8() + '\n')
            && QFileInfo::exists(QStringLiteral("/dev/") + name))
            return QStringLiteral("/dev/") + name;
    }
    return {};
}

void udevSettle(int timeoutS = 10)
{
    QProcess::execute(QStringLiteral("udevadm"),
                      {QStringLiteral("settle"), QStringLiteral("-t"), QString::number(timeoutS)});
}

#define EXPECT(cond, why)                                                                          \
    do {                                                                                           \
        if (!(cond))                                                                               \
            return QString(why);                                                                   \
    } while (0)
#define TRY(expr)                                                                                  \
    do {                                                                                           \
        const QString e_ = (expr);                                                                 \
        if (!e_.isEmpty())                                                                         \
            return e_;                                                                             \
    } while (0)

// One korvex-sim process: virtual devices that live while the process runs
// (with --hub N: N devices, serials SERIAL-1 .. SERIAL-N).
class Sim {
public:
    Sim(QString serial, QStringList extraArgs, QString dumpDir = {}, int hubDevices = 0)
        : serial_(std::move(serial)), args_(std::move(extraArgs)), dumpDir_(std::move(dumpDir))
    {
        if (hubDevices > 0)
            args_ << QStringLiteral("--hub") << QString::number(hubDevices);
        for (int i = 1; i <= hubDevices; ++i)
            serials_ << serial_ + QLatin1Char('-') + QString::number(i);
        if (serials_.isEmpty())
            serials_ << serial_;
    }
    ~Sim() { stop(); }

    // Starts the process without waiting for a device. Empty on success.
    QString launch()
    {
        QStringList args = args_;
        args << QStringLiteral("--serial") << serial_;
        if (!dumpDir_.isEmpty()) {
            QDir().mkpath(dumpDir_);
            args << QStringLiteral("--dump-dir") << dumpDir_;
        }
        proc_ = std::make_unique<QProcess>();
        proc_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc_->start(g_simPath, args);
        if (!proc_->waitForStarted(kSimStartMs))
            return QStringLiteral("korvex-sim did not start: ") + proc_->errorString();
        return {};
    }

    // Starts the process and waits for the hidraw node of every device. Empty on success.
    QString start()
    {
        TRY(launch());
        for (const QString &serial : serials_) {
            if (!waitUntil(
                    [&] {
                        return !hidrawNodeFor(serial).isEmpty()
                               || proc_->state() == QProcess::NotRunning;
                    },
                    kDeviceWaitMs)
                || proc_->state() == QProcess::NotRunning)
                return QStringLiteral("no hidraw node for the simulated device ") + serial;
        }
        udevSettle();
        return {};
    }

    // Waits for the process to end by itself; true when it ended with status 0.
    bool waitForExit(int timeoutMs)
    {
        if (!proc_)
            return false;
        const bool ended = waitUntil([this] { return proc_->state() == QProcess::NotRunning; },
                                     timeoutMs);
        return ended && proc_->exitStatus() == QProcess::NormalExit && proc_->exitCode() == 0;
    }

    // SIGTERM, then waits: the device goes and the dump is written.
    bool stop()
    {
        if (!proc_)
            return true;
        bool clean = true;
        if (proc_->state() != QProcess::NotRunning) {
            proc_->terminate();
            if (!proc_->waitForFinished(kSimStopMs)) {
                proc_->kill();
                proc_->waitForFinished(kSimStopMs);
                clean = false;
            }
        }
        clean = clean && proc_->exitStatus() == QProcess::NormalExit && proc_->exitCode() == 0;
        proc_.reset();
        return clean;
    }

    bool running() const { return proc_ && proc_->state() != QProcess::NotRunning; }
    QString node() const { return hidrawNodeFor(serial_); }
    const QStringList &serials() const { return serials_; }
    static QString presentLineOf(const QString &serial)
    {
        return QString::fromLatin1(kProduct) + QStringLiteral(" (Serial=") + serial
               + QStringLiteral(") present.");
    }
    static QString missLineOf(const QString &serial)
    {
        return QString::fromLatin1(kProduct) + QStringLiteral(" (Serial=") + serial
               + QStringLiteral(") miss.");
    }
    QString presentLine() const { return presentLineOf(serial_); }
    QString missLine() const { return missLineOf(serial_); }
    QByteArray dump(const char *file) const
    {
        return readBytes(dumpDir_ + QLatin1Char('/') + QLatin1String(file));
    }

private:
    QString serial_;
    QStringList serials_;
    QStringList args_;
    QString dumpDir_;
    std::unique_ptr<QProcess> proc_;
};

// The tool as a user runs it: real backend, real clock, real event loop.
class Tool {
public:
    Tool()
        : backend_(korvex::createLinuxHidBackend()),
          form_(std::make_unique<TMainForm>(*backend_, clock_, pump_))
    {
        form_->dialogs.errorReport = [this](const QString &text) { errors_ << text; };
        form_->show();
    }
    ~Tool() { form_.reset(); }

    TMainForm &form() { return *form_; }
    QStringList history() const
    {
        QStringList lines;
        for (int i = 0; i < form_->HistoryListBox->count(); ++i)
            lines << form_->HistoryListBox->item(i)->text();
        return lines;
    }
    QStringList memo() const
    {
        QString text = form_->Memo1->toPlainText();
        if (text.endsWith(QLatin1Char('\n')))
            text.chop(1);
        return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
    }
    int countHistory(const QString &line) const { return int(history().count(line)); }
    bool waitForLine(const QString &line, int times = 1, int timeoutMs = kDeviceWaitMs)
    {
        return waitUntil([&] { return countHistory(line) >= times; }, timeoutMs);
    }
    bool idle() const
    {
        return form_->btnOpenFile->isEnabled() && !form_->btnStop->isEnabled()
               && form_->SaveBtn->isEnabled() && form_->btnProgramMain->isEnabled();
    }
    // Picks the file in "Open File..." and presses "Download"; returns when the run ends.
    qint64 download(const QString &file)
    {
        form_->dialogs.openFirmware = [file](const QString &) {
            return std::optional<QString>(file);
        };
        form_->Button1->click();
        QElapsedTimer t;
        t.start();
        form_->btnOpenFile->click();
        return t.elapsed();
    }
    // Korvex devices the controller still knows, and how many are checked out.
    int checkedOut() const
    {
        int n = 0;
        for (korvex::HidDevice *d : form_->HidCtl->Devices())
            n += d->IsCheckedOut() ? 1 : 0;
        return n;
    }
    const QStringList &errors() const { return errors_; }
    korvex::HidController &controller() { return *form_->HidCtl; }
    int korvexDevicesListed() const
    {
        int n = 0;
        for (korvex::HidDevice *d : form_->HidCtl->Devices())
            n += korvex::isKorvexDevice(d->Attributes()) ? 1 : 0;
        return n;
    }

private:
    std::unique_ptr<korvex::HidBackend> backend_;
    korvex::SteadyClock clock_;
    korvex::QtEventPump pump_;
    std::unique_ptr<TMainForm> form_;
    QStringList errors_;
};

QString joinLines(const QStringList &lines)
{
    return QLatin1Char('[') + lines.join(QStringLiteral("|")) + QLatin1Char(']');
}

// The process's open descriptors and threads, to compare before and after a
// scenario: a leaked descriptor or a reader thread left behind shows here.
struct Resources {
    QStringList fds;     // "N -> target" per open descriptor
    QStringList threads; // the name of each thread

    static Resources now()
    {
        // Qt parks idle workers of its global pool for 30 s; they are Qt's,
        // not the tool's, and are let go before counting.
        QThreadPool::globalInstance()->waitForDone(kPoolDrainMs);
        Resources r;
        if (DIR *dir = opendir("/proc/self/fd")) {
            const int own = dirfd(dir);
            while (const dirent *e = readdir(dir)) {
                if (e->d_name[0] == '.' || std::atoi(e->d_name) == own)
                    continue;
                char target[256] = {};
                const QString link = QStringLiteral("/proc/self/fd/") + QLatin1String(e->d_name);
                const ssize_t n = readlink(link.toLocal8Bit().constData(), target,
                                           sizeof target - 1);
                r.fds << QLatin1String(e->d_name) + QStringLiteral(" -> ")
                             + QString::fromLocal8Bit(target, n > 0 ? int(n) : 0);
            }
            closedir(dir);
        }
        r.fds.sort();
        const QDir tasks(QStringLiteral("/proc/self/task"));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            r.threads << QString::fromLocal8Bit(
                             readBytes(tasks.filePath(task + QStringLiteral("/comm"))))
                             .trimmed();
        r.threads.sort();
        return r;
    }
    bool operator==(const Resources &o) const { return fds == o.fds && threads == o.threads; }

    // A snapshot once start-up helpers (threads and descriptors that Qt opens
    // for a while after the window appears) have gone: the same for 1 s.
    static Resources settled()
    {
        constexpr int kStableMs = 1000;
        constexpr int kMaxWaitMs = 15000;
        Resources last = now();
        QElapsedTimer stable, total;
        stable.start();
        total.start();
        while (stable.elapsed() < kStableMs && total.elapsed() < kMaxWaitMs) {
            pumpFor(100);
            Resources r = now();
            if (!(r == last)) {
                last = std::move(r);
                stable.start();
            }
        }
        return last;
    }
    // Empty when other has the same descriptors and thread count; else what differs.
    QString differenceTo(const Resources &other) const
    {
        QString why;
        if (fds != other.fds)
            why += QStringLiteral("descriptors before ") + joinLines(fds)
                   + QStringLiteral(", after ") + joinLines(other.fds) + QStringLiteral("; ");
        if (threads != other.threads)
            why += QStringLiteral("threads before ") + joinLines(threads)
                   + QStringLiteral(", after ") + joinLines(other.threads);
        return why;
    }
};

// Lines of the log that end with suffix and name one of serials.
int countLines(const QStringList &lines, const QStringList &serials, const QString &suffix)
{
    int n = 0;
    for (const QString &l : lines) {
        if (!l.endsWith(suffix))
            continue;
        n += std::any_of(serials.begin(), serials.end(),
                         [&](const QString &s) {
                             return l.contains(QStringLiteral("(Serial=") + s + QLatin1Char(')'));
                         })
                 ? 1
                 : 0;
    }
    return n;
}

// Every arrival line of these devices has its removal line, in order, and none is left over.
QString arrivalsPairWithRemovals(const QStringList &lines, const QStringList &serials)
{
    for (const QString &serial : serials) {
        int balance = 0;
        for (const QString &l : lines) {
            if (l == Sim::presentLineOf(serial))
                ++balance;
            else if (l == Sim::missLineOf(serial) && --balance < 0)
                return QStringLiteral("a removal line of %1 without an arrival").arg(serial);
            if (balance > 1)
                return QStringLiteral("two arrival lines of %1 without a removal between")
                    .arg(serial);
        }
        if (balance != 0)
            return QStringLiteral("the last arrival of %1 has no removal line").arg(serial);
    }
    return {};
}

// The read failure a removal gives while a device is being read.
QString noSuchDeviceReadError()
{
    return QStringLiteral("READ ERROR: %1 (%2)")
        .arg(korvex::systemErrorText(ENODEV))
        .arg(QString::number(ENODEV, 16).toUpper());
}

// The lines from the first one equal to first on (empty when it is not there).
QStringList linesFrom(const QStringList &lines, const QString &first)
{
    const qsizetype i = lines.indexOf(first);
    return i < 0 ? QStringList() : lines.mid(i);
}

struct Durations {
    std::vector<qint64> ns;
    // The 95th percentile in ns, as summary() states it; 0 when empty.
    qint64 percentile95() const
    {
        if (ns.empty())
            return 0;
        std::vector<qint64> s = ns;
        std::sort(s.begin(), s.end());
        return s[s.size() * 95 / 100];
    }
    QString summary() const
    {
        if (ns.empty())
            return QStringLiteral("none");
        std::vector<qint64> s = ns;
        std::sort(s.begin(), s.end());
        auto ms = [](qint64 v) { return QString::number(double(v) / 1e6, 'f', 3); };
        return QStringLiteral("%1 times: median %2 ms, 95th percentile %3 ms, max %4 ms")
            .arg(s.size())
            .arg(ms(s[s.size() / 2]))
            .arg(ms(s[s.size() * 95 / 100]))
            .arg(ms(s.back()));
    }
};

QString scenarioDir(const char *name)
{
    const QString dir = g_workDir + QLatin1Char('/') + QLatin1String(name);
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    return dir;
}

// ---------------------------------------------------------------- scenarios

QString presentAtStart()
{
    Sim sim(QStringLiteral("E2E-START"), {});
    TRY(sim.start());
    Tool tool;
    EXPECT(tool.waitForLine(sim.presentLine()), "no present line: " + joinLines(tool.history()));
    pumpFor(kSettleMs * 2);
    int presents = 0;
    for (const QString &l : tool.history())
        presents += l.endsWith(QStringLiteral(" present.")) ? 1 : 0;
    EXPECT(presents == 1, "expected exactly one present line: " + joinLines(tool.history()));
    EXPECT(tool.memo() == tool.history(),
           "Memo1 and HistoryListBox differ: " + joinLines(tool.memo()));
    return {};
}

QString unplugReplug()
{
    Sim sim(QStringLiteral("E2E-PLUG"), {});
    TRY(sim.start());
    Tool tool;
    EXPECT(tool.waitForLine(sim.presentLine()), "no present line: " + joinLines(tool.history()));
    EXPECT(sim.stop(), "korvex-sim did not end cleanly");
    EXPECT(tool.waitForLine(sim.missLine()),
           "no miss line after unplug: " + joinLines(tool.history()));
    TRY(sim.start());
    EXPECT(tool.waitForLine(sim.presentLine(), 2),
           "no present line after replug: " + joinLines(tool.history()));
    pumpFor(kSettleMs);
    const QStringList expected = {sim.presentLine(), sim.missLine(), sim.presentLine()};
    EXPECT(tool.history() == expected, "log differs: " + joinLines(tool.history()));
    return {};
}

struct Firmware {
    QString img, bit;
    QByteArray imgBytes, bitBytes;
};

Firmware makeFirmware(const QString &dir, qsizetype imgSize, qsizetype bitSize)
{
    Firmware fw;
    fw.img = dir + QStringLiteral("/fw.img");
    fw.bit = dir + QStringLiteral("/fw.bit");
    fw.imgBytes = randomBytes(imgSize, QByteArray("CY"));
    fw.bitBytes = randomBytes(bitSize, QByteArray("\xFF\x00", 2));
    writeBytes(fw.img, fw.imgBytes);
    if (bitSize > 0)
        writeBytes(fw.bit, fw.bitBytes);
    return fw;
}

QString download()
{
    const QString dir = scenarioDir("download");
    const Firmware fw = makeFirmware(dir, 20 * 512 + 77, 12 * 512 + 5);
    Sim sim(QStringLiteral("E2E-DL"), {}, dir + QStringLiteral("/dump"));
    TRY(sim.start());
    Tool tool;
    EXPECT(tool.waitForLine(sim.presentLine()), "no present line");
    const qint64 ms = tool.download(fw.img);
    std::printf("  download of %lld + %lld bytes took %lld ms\n", (long long)fw.imgBytes.size(),
                (long long)fw.bitBytes.size(), (long long)ms);
    const QStringList memo = tool.memo();
    const QStringList expected = {
        QStringLiteral("Erase part1 ..."),    QStringLiteral("Download part1 ..."),
        QStringLiteral("Upgrade part1 ok. "), QStringLiteral("Erase part2 ... "),
        QStringLiteral("Download part2 ..."), QStringLiteral("Loading part2 ... "),
        QStringLiteral("Upgrade part2 ok. ")};
    EXPECT(memo == expected, "log differs: " + joinLines(memo));
    EXPECT(tool.idle(), "the window is not idle after the download");
    EXPECT(tool.checkedOut() == 0, "a device is still checked out");
    EXPECT(sim.stop(), "korvex-sim did not end cleanly");
    EXPECT(sim.dump("part1.bin") == fw.imgBytes, "part1 flash differs from the .img file");
    EXPECT(sim.dump("part2.bin") == fw.bitBytes, "part2 flash differs from the .bit file");
    return {};
}

QString unplugMidDownload()
{
    const QString dir = scenarioDir("unplug_mid_download");
    const Firmware fw = makeFirmware(dir, 60 * 512, 4 * 512);
    Sim sim(QStringLiteral("E2E-GONE"), {QStringLiteral("--unplug-after"), QStringLiteral("20")},
            dir + QStringLiteral("/dump"));
    TRY(sim.start());
    Tool tool;
    EXPECT(tool.waitForLine(sim.presentLine()), "no present line");
    const qint64 ms = tool.download(fw.img);
    pumpFor(kSettleMs);
    std::printf("  the interrupted download returned after %lld ms; log %s\n", (long long)ms,
                qPrintable(joinLines(tool.memo())));
    EXPECT(tool.countHistory(sim.missLine()) == 1, "no miss line: " + joinLines(tool.history()));
    EXPECT(!tool.memo().contains(QStringLiteral("Upgrade part1 ok. ")),
           "reported success: " + joinLines(tool.memo()));
    EXPECT(!tool.memo().contains(QStringLiteral("Upgrade part2 ok. ")),
           "reported success: " + joinLines(tool.memo()));
    EXPECT(tool.idle(), "the window is not idle after the interrupted download");
    EXPECT(tool.checkedOut() == 0, "a device is still checked out");
    EXPECT(tool.form().HidCtl->Devices().empty(), "the vanished device is still listed");
    EXPECT(!sim.running(), "korvex-sim did not unplug");
    return {};
}

QString wrongInputLength()
{
    const QString dir = scenarioDir("wrong_input_length");
    const Firmware fw = makeFirmware(dir, 512, 0);
    Sim sim(QStringLiteral("E2E-65"), {QStringLiteral("--input-len"), QStringLiteral("65")},
            dir + QStringLiteral("/dump"));
    TRY(sim.start());
    Tool tool;
    EXPECT(tool.waitForLine(sim.presentLine()), "no present line for the 65-byte device");
    tool.download(fw.img);
    EXPECT(tool.memo() == QStringList{QStringLiteral("ERROR: Not found device ")},
           "log differs: " + joinLines(tool.memo()));
    EXPECT(tool.idle(), "the window is not idle");
    const auto devices = tool.form().HidCtl->Devices();
    EXPECT(devices.size() == 1 && !devices[0]->IsCheckedOut() && devices[0]->IsPluggedIn(),
           "the 65-byte device is not free afterwards");
    EXPECT(devices[0]->Caps().InputReportByteLength == 65, "input report length is not 65");
    EXPECT(sim.stop(), "korvex-sim did not end cleanly");
    EXPECT(sim.dump("commands.log").startsWith("taken=0 "), "the device received commands");
    return {};
}

QString twoDevices()
{
    const QString dir = scenarioDir("two_devices");
    const Firmware fw = makeFirmware(dir, 3 * 512 + 1, 512);
    Tool tool;
    Sim first(QStringLiteral("E2E-FIRST"), {}, dir + QStringLiteral("/first"));
    TRY(first.start());
    EXPECT(tool.waitForLine(first.presentLine()), "no present line for the first device");
    Sim second(QStringLiteral("E2E-SECOND"), {}, dir + QStringLiteral("/second"));
    TRY(second.start());
    EXPECT(tool.waitForLine(second.presentLine()), "no present line for the second device");
    tool.download(fw.img);
    EXPECT(tool.memo().contains(QStringLiteral("Upgrade part2 ok. ")),
           "download failed: " + joinLines(tool.memo()));
    EXPECT(first.stop() && second.stop(), "korvex-sim did not end cleanly");
    EXPECT(first.dump("part1.bin") == fw.imgBytes && first.dump("part2.bin") == fw.bitBytes,
           "the first device did not receive the images");
    EXPECT(second.dump("part1.bin").isEmpty() && second.dump("part2.bin").isEmpty()
               && second.dump("commands.log").startsWith("taken=0 "),
           "the second device received commands");
    return {};
}

QString flashReadBack()
{
    constexpr qsizetype kReadBackBytes = 1048680; // 8,739 replies of 120 bytes
    const QString dir = scenarioDir("flash_readback");
    const QByteArray source = randomBytes((1 << 20) + 4096, {});
    const QString sourceFile = dir + QStringLiteral("/source.bin");
    writeBytes(sourceFile, source);
    const Firmware fw = makeFirmware(dir, 512, 0); // edtFileName must name an existing file
    Sim sim(QStringLiteral("E2E-READ"), {QStringLiteral("--readback-file"), sourceFile,
                                         QStringLiteral("--count"), QStringLiteral("120")});
    TRY(sim.start());
    Tool tool;
    EXPECT(tool.waitForLine(sim.presentLine()), "no present line");
    const QString target = dir + QStringLiteral("/flash.txt");
    tool.form().edtFileName->setText(fw.img);
    tool.form().dialogs.saveFlash = [target] { return std::optional<QString>(target); };
    QElapsedTimer t;
    t.start();
    tool.form().SaveBtnClick();
    std::printf("  read-back took %lld ms\n", (long long)t.elapsed());
    const QByteArray got = readBytes(target);
    EXPECT(got.size() == kReadBackBytes, "file holds " + QString::number(got.size()) + " bytes");
    EXPECT(got == source.left(kReadBackBytes), "the file differs from the device's flash");
    EXPECT(tool.idle(), "the window is not idle");
    EXPECT(tool.checkedOut() == 0, "a device is still checked out");
    EXPECT(tool.errors().isEmpty(), "error report: " + tool.errors().join(QStringLiteral("; ")));
    return {};
}

// A 0x00F8 device with 65-byte input reports beside a 0x00F9 device without a
// product string: the 0x00F9 device is used and the other one stays free.
QString productF9Fallback()
{
    const QString dir = scenarioDir("pid_f9_fallback");
    const Firmware fw = makeFirmware(dir, 2 * 512, 512 + 3);
    Sim f8(QStringLiteral("E2E-F8-65"), {QStringLiteral("--input-len"), QStringLiteral("65")},
           dir + QStringLiteral("/f8"));
    Sim f9(
        QStringLiteral("E2E-F9"),
        {QStringLiteral("--pid"), QStringLiteral("0xF9"), QStringLiteral("--product"), QString()},
        dir + QStringLiteral("/f9"));
    TRY(f8.start());
    TRY(f9.start());
    Tool tool;
    const QString f9Line = QStringLiteral("Device VID=04B4 PID=00F9 (Serial=E2E-F9) present.");
    EXPECT(tool.waitForLine(f8.presentLine()) && tool.waitForLine(f9Line),
           "present lines missing: " + joinLines(tool.history()));
    tool.download(fw.img);
    EXPECT(tool.memo().contains(QStringLiteral("Upgrade part2 ok. ")),
           "download failed: " + joinLines(tool.memo()));
    EXPECT(tool.idle() && tool.checkedOut() == 0,
           "the window is not idle or a device is checked out");
    EXPECT(f8.stop() && f9.stop(), "korvex-sim did not end cleanly");
    EXPECT(f9.dump("part1.bin") == fw.imgBytes && f9.dump("part2.bin") == fw.bitBytes,
           "the 0x00F9 device did not receive the images");
    EXPECT(f8.dump("commands.log").startsWith("taken=0 "), "the 65-byte device received commands");
    return {};
}

// The packaged udev rule, loaded into the guest's udevd, tags Korvex hidraw
// nodes for the logged-in user (uaccess) and leaves other HID devices alone.
QString udevRule()
{
    EXPECT(!g_rulesFile.isEmpty(), "no --rules file given");
    const QString installed = QStringLiteral("/run/udev/rules.d/70-korvex.rules");
    QDir().mkpath(QStringLiteral("/run/udev/rules.d"));
    QFile::remove(installed);
    EXPECT(QFile::copy(g_rulesFile, installed), "cannot install " + g_rulesFile);
    QProcess::execute(QStringLiteral("udevadm"),
                      {QStringLiteral("control"), QStringLiteral("--reload")});
    auto tags = [](const QString &node) {
        QProcess info;
        info.start(QStringLiteral("udevadm"),
                   {QStringLiteral("info"), QStringLiteral("--query=property"),
                    QStringLiteral("--name=") + node});
        info.waitForFinished(10000);
        const QString out = QString::fromLocal8Bit(info.readAllStandardOutput());
        for (const QString &l : out.split(QLatin1Char('\n')))
            if (l.startsWith(QStringLiteral("TAGS=")))
                return l;
        return QString();
    };
    Sim korvex(QStringLiteral("E2E-RULE"), {QStringLiteral("--pid"), QStringLiteral("0xF9")});
    TRY(korvex.start());
    Sim other(QStringLiteral("E2E-OTHER"), {QStringLiteral("--pid"), QStringLiteral("0x00F7")});
    TRY(other.start());
    const QString korvexTags = tags(korvex.node());
    const QString otherTags = tags(other.node());
    QFile::remove(installed);
    QProcess::execute(QStringLiteral("udevadm"),
                      {QStringLiteral("control"), QStringLiteral("--reload")});
    EXPECT(korvexTags.contains(QStringLiteral(":uaccess:")),
           "Korvex node not tagged: " + korvexTags);
    EXPECT(!otherTags.contains(QStringLiteral(":uaccess:")), "other node tagged: " + otherTags);
    return {};
}

// A device that answers only the first command: with "Debug Mode" ticked the
// answer is shown as the device sent it (report ID 00 and 128 data bytes), the
// next command times out after its 1 s bound and the run ends idle.
QString debugAndTimeout()
{
    const QString dir = scenarioDir("debug_and_timeout");
    const Firmware fw = makeFirmware(dir, 512, 0);
    Sim sim(QStringLiteral("E2E-MUTE"), {QStringLiteral("--drop-after"), QStringLiteral("1")});
    TRY(sim.start());
    Tool tool;
    EXPECT(tool.waitForLine(sim.presentLine()), "no present line");
    tool.form().ckboxDebugMode->setChecked(true);
    const qint64 ms = tool.download(fw.img);
    const QStringList memo = tool.memo();
    EXPECT(memo.size() == 2, "log differs: " + joinLines(memo));
    const QString reply = memo[0];
    EXPECT(reply.startsWith(QStringLiteral("R  00 F0 15 00 00 ")) && reply.size() == 5 + 128 * 3,
           "reply line differs: " + reply);
    EXPECT(memo[1] == QStringLiteral("ERROR: Timeout "), "no timeout line: " + joinLines(memo));
    EXPECT(ms >= 1000 && ms < 30000, "the run took " + QString::number(ms) + " ms");
    EXPECT(tool.idle() && tool.checkedOut() == 0,
           "the window is not idle or the device is checked out");
    return {};
}

// Check-outs, reads and check-ins driven through the window's controller the
// way a procedure drives them.
struct Exerciser {
    int checkOuts = 0;
    std::shared_ptr<int> replies = std::make_shared<int>(0);
    bool stopReaderFirst = false; // unbind the handler (stops the reader), then check in
    Durations readerStops;        // unbinding the handler: the reader is woken and joined
    Durations checkIns; // each CheckIn call: stops and joins a running reader, closes the device

    // One check-out of a 0x00F8 device with a data handler bound (so its reader
    // runs), a status request, a wait of at most readWaitMs for an answer, and
    // the check-in. The error when no device could be checked out.
    korvex::Error once(korvex::HidController &ctl, int readWaitMs)
    {
        const korvex::Result<korvex::HidDevice *> taken = ctl.CheckOut(korvex::kKorvexVendorId,
                                                                       korvex::kKorvexProductIdA);
        if (!taken.ok())
            return taken.error;
        korvex::HidDevice *dev = taken.value;
        ++checkOuts;
        const std::shared_ptr<int> count = replies; // the handler may outlive this call
        dev->SetOnData(
            [count](korvex::HidDevice &, uint8_t, const uint8_t *, uint16_t) { ++*count; });
        const int before = *count;
        const korvex::CommandPacket packet = korvex::buildCommand(korvex::kFirstSeqNo,
                                                                  korvex::cmd::kStatus, 0);
        // The first N bytes of the packet, N = the device's output report length.
        const auto length = uint32_t(
            std::min<size_t>(dev->Caps().OutputReportByteLength, packet.bytes.size()));
        uint32_t written = 0;
        if (dev->WriteFile(packet.bytes.data(), length, written))
            waitUntil([&] { return *count > before; }, readWaitMs);
        QElapsedTimer t;
        if (stopReaderFirst) {
            t.start();
            dev->SetOnData({});
            readerStops.ns.push_back(t.nsecsElapsed());
        }
        t.start();
        ctl.CheckIn(dev);
        checkIns.ns.push_back(t.nsecsElapsed());
        return {};
    }
};

// Waits until udev and the tool have taken every device change, then lets the
// last lines come in.
void settleDeviceChanges(Tool &tool)
{
    udevSettle(kUdevDrainS);
    waitUntil([&] { return tool.korvexDevicesListed() == 0; }, kDeviceWaitMs);
    pumpFor(kSettleMs);
}

// A device whose reader waits in the kernel is checked out and in again and
// again; each check-in must end its reader at once.
QString checkInLatency()
{
    constexpr int kCycles = 200;
    constexpr int kReplyWaitMs = 2000;
    constexpr qint64 kMaxCheckInP95Ns = 20 * 1000 * 1000; // 20 ms
    Sim sim(QStringLiteral("E2E-LATENCY"), {});
    TRY(sim.start());
    Tool tool;
    EXPECT(tool.waitForLine(sim.presentLine()), "no present line");
    const Resources before = Resources::settled();
    Exerciser x;
    for (int i = 0; i < kCycles; ++i) {
        x.stopReaderFirst = i % 2 == 1;
        EXPECT(x.once(tool.controller(), kReplyWaitMs).ok(),
               "check-out " + QString::number(i) + " failed");
    }
    EXPECT(*x.replies == kCycles, QString::number(*x.replies) + " of " + QString::number(kCycles)
                                      + " status requests were answered");
    EXPECT(tool.checkedOut() == 0, "a device is still checked out");
    TRY(before.differenceTo(Resources::settled()));
    std::printf("  reader stop to reader end: %s\n", qPrintable(x.readerStops.summary()));
    std::printf("  whole CheckIn: %s\n", qPrintable(x.checkIns.summary()));
    EXPECT(x.checkIns.percentile95() < kMaxCheckInP95Ns,
           "CheckIn's 95th percentile is not under 20 ms: " + x.checkIns.summary());
    EXPECT(sim.stop(), "korvex-sim did not end cleanly");
    return {};
}

// korvex-sim creates and destroys its device 500 times while the tool scans,
// enumerates, checks the device out and in and reads from it.
QString flapStorm()
{
    constexpr int kFlaps = 500;
    constexpr int kFlapRunMs = 240000;
    constexpr int kReadWaitMs = 30;
    Tool tool;
    udevSettle(); // the first helper process and the first scan come before the snapshot
    const Resources before = Resources::settled();
    Exerciser x;
    int enumerations = 0;
    bool simClean = false;
    {
        Sim sim(QStringLiteral("E2E-FLAP"), {QStringLiteral("--flap"), QString::number(kFlaps)});
        TRY(sim.launch());
        QElapsedTimer t;
        t.start();
        while (sim.running() && t.elapsed() < kFlapRunMs) {
            tool.controller().Enumerate();
            ++enumerations;
            x.once(tool.controller(), kReadWaitMs);
            // Device changes are taken between the rounds, as a procedure's
            // waits take them.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
        }
        simClean = sim.waitForExit(kSimStopMs);
        std::printf("  %d flaps in %lld ms\n", kFlaps, (long long)t.elapsed());
    }
    settleDeviceChanges(tool);
    const QStringList serials{QStringLiteral("E2E-FLAP")};
    // Under load udevd may handle no flap while its device exists; whatever it
    // handled, the tool still hears a unit come and go once the storm is over.
    const int arrivalsInStorm = tool.countHistory(Sim::presentLineOf(serials.front()));
    std::printf("  during the flaps the tool saw %d arrivals\n", arrivalsInStorm);
    {
        Sim after(QStringLiteral("E2E-FLAP"), {});
        TRY(after.start());
        EXPECT(tool.waitForLine(after.presentLine(), arrivalsInStorm + 1),
               "no arrival after the storm");
        EXPECT(after.stop(), "korvex-sim did not end cleanly after the storm");
        EXPECT(waitUntil([&] { return tool.korvexDevicesListed() == 0; }, kDeviceWaitMs),
               "the unit plugged after the storm is still listed");
    }
    const QStringList lines = tool.history();
    std::printf("  the tool saw %d arrivals and %d removals; %d enumerations, %d check-outs, "
                "%d answers; %s\n",
                countLines(lines, serials, QStringLiteral(" present.")),
                countLines(lines, serials, QStringLiteral(" miss.")), enumerations, x.checkOuts,
                *x.replies, qPrintable(x.checkIns.summary()));
    EXPECT(simClean, "korvex-sim did not finish its flaps cleanly");
    EXPECT(countLines(lines, serials, QStringLiteral(" present.")) > 0, "no arrival was seen");
    TRY(arrivalsPairWithRemovals(lines, serials));
    EXPECT(tool.checkedOut() == 0, "a device is still checked out");
    EXPECT(tool.korvexDevicesListed() == 0, "a vanished device is still listed");
    TRY(before.differenceTo(Resources::settled()));
    return {};
}

// The count of commands a korvex-sim dump says its device took ("taken=N"),
// -1 when the dump cannot be read.
int commandsTaken(const QString &dumpDir)
{
    const QByteArray log = readBytes(dumpDir + QStringLiteral("/commands.log"));
    const qsizetype at = log.lastIndexOf("taken=");
    if (at < 0)
        return -1;
    bool ok = false;
    const int n = log.mid(at + 6, log.indexOf(' ', at) - at - 6).toInt(&ok);
    return ok ? n : -1;
}

// The commands a korvex-sim --command-log says the device with this serial
// took (lines "code=CC length=N [chunk=K] serial=TEXT"); -1 when the log cannot
// be read.
int commandsLoggedFor(const QString &logFile, const QString &serial)
{
    QFile f(logFile);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray tail = " serial=" + serial.toUtf8();
    int n = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.endsWith(tail))
            ++n;
    }
    return n;
}

// korvex-sim gives unit A's node to unit B and back 200 times, each destroy
// followed at once by the other's create. B has A's vendor and product ID (only
// its serial differs), so the node's HIDIOCGRAWINFO cannot tell them apart:
// only the sysfs path can. Meanwhile the tool checks out the unit it knows as A
// (the check-out passes over B's listing), sends it a status request and checks
// it in, again and again: B never takes a command, by its dump and by the
// command log, and a check-out that finds B at A's node fails as "device
// changed".
QString replaceAtSameNode()
{
    constexpr int kReplacements = 200;
    constexpr int kRunMs = 240000;
    constexpr int kReadWaitMs = 30;
    const QString serialA = QStringLiteral("E2E-REPL");
    const QString serialB = serialA + QStringLiteral("-B"); // korvex-sim's name for B
    const QString dir = scenarioDir("replace");
    const QString commandLog = dir + QStringLiteral("/commands.log");
    QFile::remove(commandLog);
    Tool tool;
    udevSettle();
    tool.controller().SetCheckOutFilter(
        [serialA](const korvex::HidDeviceInfo &d) { return d.serialNumber == serialA; });
    Exerciser x;
    int attempts = 0, changed = 0;
    bool simClean = false;
    {
        Sim sim(serialA,
                {QStringLiteral("--pid"), QStringLiteral("0xF8"), QStringLiteral("--replace"),
                 QString::number(kReplacements), QStringLiteral("--replace-pid"),
                 QStringLiteral("0xF8"), QStringLiteral("--command-log"), commandLog,
                 QStringLiteral("--seed"), QStringLiteral("23")},
                dir);
        TRY(sim.launch());
        QElapsedTimer t;
        t.start();
        while (sim.running() && t.elapsed() < kRunMs) {
            ++attempts;
            if (x.once(tool.controller(), kReadWaitMs).code() == korvex::ErrorCode::DeviceChanged)
                ++changed;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            QThread::msleep(2);
        }
        simClean = sim.waitForExit(kSimStopMs);
        std::printf("  %d replacements in %lld ms\n", kReplacements, (long long)t.elapsed());
    }
    tool.controller().SetCheckOutFilter({});
    settleDeviceChanges(tool);
    const int takenA = commandsTaken(dir + QStringLiteral("/A"));
    const int takenB = commandsTaken(dir + QStringLiteral("/B"));
    const int loggedA = commandsLoggedFor(commandLog, serialA);
    const int loggedB = commandsLoggedFor(commandLog, serialB);
    std::printf(
        "  %d attempts: %d check-outs of A, %d answers, %d \"device changed\", the rest not "
        "found; A took %d commands (%d logged), B %d (%d logged)\n",
        attempts, x.checkOuts, *x.replies, changed, takenA, loggedA, takenB, loggedB);
    EXPECT(simClean, "korvex-sim did not finish its replacements cleanly");
    EXPECT(takenB == 0, "unit B took " + QString::number(takenB) + " commands meant for unit A");
    EXPECT(loggedB == 0,
           "the command log shows " + QString::number(loggedB) + " commands taken by unit B");
    EXPECT(takenA > 0 && loggedA == takenA,
           "unit A took no command, or its log and dump disagree: the scenario did not run");
    EXPECT(tool.checkedOut() == 0, "a device is still checked out");
    EXPECT(tool.korvexDevicesListed() == 0, "a vanished device is still listed");
    return {};
}

// Four devices behind one hub; the hub is pulled (all four vanish at once)
// while a download to one of them is under way.
QString hubPullMidDownload()
{
    constexpr int kHubDevices = 4;
    constexpr int kUnplugAfterCommands = 20; // open, part, erase, then chunks
    const QString dir = scenarioDir("hub_pull");
    const Firmware fw = makeFirmware(dir, 60 * 512, 4 * 512);
    Tool tool;
    udevSettle();
    const Resources before = Resources::settled();
    QStringList serials;
    QList<QByteArray> logs;
    bool simClean = false;
    {
        Sim hub(QStringLiteral("E2E-HUB"),
                {QStringLiteral("--unplug-after"), QString::number(kUnplugAfterCommands)},
                dir + QStringLiteral("/dump"), kHubDevices);
        TRY(hub.start());
        serials = hub.serials();
        for (const QString &serial : serials)
            EXPECT(tool.waitForLine(Sim::presentLineOf(serial)), "no present line for " + serial);
        const qint64 ms = tool.download(fw.img);
        std::printf("  the interrupted download returned after %lld ms\n", (long long)ms);
        simClean = hub.waitForExit(kSimStopMs);
        for (int i = 1; i <= kHubDevices; ++i)
            logs << readBytes(dir + QStringLiteral("/dump/%1/commands.log").arg(i));
    }
    settleDeviceChanges(tool);
    const QStringList memo = tool.memo();
    std::printf("  log %s\n", qPrintable(joinLines(memo)));
    EXPECT(simClean, "korvex-sim did not end cleanly");
    const int used = int(std::count_if(
        logs.begin(), logs.end(), [](const QByteArray &l) { return l.contains("\ntaken=20 "); }));
    const int untouched = int(std::count_if(
        logs.begin(), logs.end(), [](const QByteArray &l) { return l.startsWith("taken=0 "); }));
    EXPECT(used == 1 && untouched == kHubDevices - 1, "not exactly one device took the download");
    EXPECT(countLines(tool.history(), serials, QStringLiteral(" miss.")) == kHubDevices,
           "not one removal line per device: " + joinLines(tool.history()));
    TRY(arrivalsPairWithRemovals(tool.history(), serials));
    // The transfer's wait ends with its time-out; part2 then finds no device.
    const QStringList tail = linesFrom(memo, QStringLiteral("Download part1 ..."));
    EXPECT(tail.size() >= 3
               && tail.mid(tail.size() - 2)
                      == QStringList({QStringLiteral("ERROR: Timeout "),
                                      QStringLiteral("ERROR: Not found device ")}),
           "the download does not end with the time-out and not-found lines");
    for (const QString &l : tail.mid(1, tail.size() - 3))
        EXPECT(l.endsWith(QStringLiteral(" miss.")) || l == noSuchDeviceReadError(),
               "unexpected line " + l);
    EXPECT(tool.idle(), "the window is not idle after the hub pull");
    EXPECT(tool.checkedOut() == 0, "a device is still checked out");
    EXPECT(tool.korvexDevicesListed() == 0, "a vanished device is still listed");
    TRY(before.differenceTo(Resources::settled()));
    return {};
}

// Hub pulls in a process of their own, so that they go on while the window
// is busy: n times, a hub of four units that live for holdMs each.
std::unique_ptr<QProcess> startHubPulls(int n, const QString &serial, int holdMs)
{
    auto proc = std::make_unique<QProcess>();
    proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString loop = QStringLiteral(
        "i=0; while [ $i -lt %1 ]; do \"$0\" --hub 4 --serial %2-$i & p=$!; "
        "sleep %3; kill -TERM $p; wait $p; i=$((i + 1)); done");
    proc->start(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), loop.arg(n).arg(serial).arg(double(holdMs) / 1000.0), g_simPath});
    proc->waitForStarted(kSimStartMs);
    return proc;
}

// A plug storm leaves udevd with a long backlog of stale events for earlier
// units that had the same node numbers; they delete and remake the database
// entry of whatever unit holds such a node now. A unit plugged in then and
// left alone is logged present once and never missing, and a download to it
// while hubs come and go beside it is byte-exact.
QString steadyUnitAfterStorm()
{
    constexpr int kFlaps = 500;
    constexpr int kFlapRunMs = 240000;
    constexpr int kHubPulls = 20;
    constexpr int kHubHoldMs = 300;
    constexpr int kLeftAloneMs = 30000;
    constexpr int kArrivalWaitMs = kUdevDrainS * 1000;
    const QString dir = scenarioDir("steady_after_storm");
    const Firmware fw = makeFirmware(dir, 20 * 512 + 77, 12 * 512 + 5);
    Tool tool;
    udevSettle();
    {
        Sim storm(QStringLiteral("E2E-STORM"), {QStringLiteral("--flap"), QString::number(kFlaps)});
        TRY(storm.launch());
        EXPECT(waitUntil([&] { return !storm.running(); }, kFlapRunMs), "the flaps did not end");
    }
    const std::unique_ptr<QProcess> pulls = startHubPulls(kHubPulls, "E2E-PULL", kHubHoldMs);
    EXPECT(waitUntil([&] { return pulls->state() == QProcess::NotRunning; }, kFlapRunMs),
           "the hub pulls did not end");
    // No settling: udevd is still far behind when the unit comes.
    Sim unit(QStringLiteral("ACC-1"), {}, dir + QStringLiteral("/dump"));
    TRY(unit.launch());
    EXPECT(tool.waitForLine(unit.presentLine(), 1, kArrivalWaitMs), "ACC-1 was never listed");
    pumpFor(kLeftAloneMs);
    const QStringList serials{QStringLiteral("ACC-1")};
    const int presents = countLines(tool.history(), serials, QStringLiteral(" present."));
    const int misses = countLines(tool.history(), serials, QStringLiteral(" miss."));
    std::printf("  ACC-1 left alone for %d s: %d present and %d miss lines\n", kLeftAloneMs / 1000,
                presents, misses);
    const std::unique_ptr<QProcess> more = startHubPulls(kHubPulls, "E2E-MORE", kHubHoldMs);
    tool.download(fw.img);
    const QStringList memo = tool.memo();
    more->waitForFinished(kFlapRunMs);
    const int missesAfter = countLines(tool.history(), serials, QStringLiteral(" miss."));
    EXPECT(unit.stop(), "korvex-sim did not end cleanly");
    EXPECT(presents == 1 && misses == 0 && missesAfter == 0,
           QStringLiteral("ACC-1 never left, yet %1 present and %2 miss lines (%3 after the "
                          "download)")
               .arg(presents)
               .arg(misses)
               .arg(missesAfter));
    EXPECT(memo.contains(QStringLiteral("Upgrade part2 ok. "))
               && !memo.contains(QStringLiteral("ERROR: Not found device ")),
           "the download failed: " + joinLines(linesFrom(memo, QStringLiteral("Erase part1 ..."))));
    EXPECT(unit.dump("part1.bin") == fw.imgBytes, "part1 flash differs from the .img file");
    EXPECT(unit.dump("part2.bin") == fw.bitBytes, "part2 flash differs from the .bit file");
    return {};
}

// The device vanishes in the middle of a flash read-back ("Save").
QString unplugDuringReadBack()
{
    constexpr int kUnplugAfterCommands = 500; // 0x15, 0x12, then 498 requests of 120 bytes
    const QString dir = scenarioDir("unplug_readback");
    const Firmware fw = makeFirmware(dir, 512, 0); // edtFileName must name an existing file
    const QString target = dir + QStringLiteral("/flash.txt");
    Tool tool;
    udevSettle();
    const Resources before = Resources::settled();
    QString present;
    bool simClean = false;
    {
        Sim sim(QStringLiteral("E2E-SAVE-GONE"),
                {QStringLiteral("--unplug-after"), QString::number(kUnplugAfterCommands)});
        TRY(sim.start());
        present = sim.presentLine();
        EXPECT(tool.waitForLine(present), "no present line");
        tool.form().edtFileName->setText(fw.img);
        tool.form().dialogs.saveFlash = [target] { return std::optional<QString>(target); };
        QElapsedTimer t;
        t.start();
        tool.form().SaveBtnClick();
        std::printf("  the interrupted read-back returned after %lld ms\n", (long long)t.elapsed());
        simClean = sim.waitForExit(kSimStopMs);
    }
    settleDeviceChanges(tool);
    const QStringList lines = linesFrom(tool.history(), present);
    std::printf("  log %s\n", qPrintable(joinLines(lines)));
    EXPECT(simClean, "korvex-sim did not end cleanly");
    const QString miss = Sim::missLineOf(QStringLiteral("E2E-SAVE-GONE"));
    // The removal line, and the reader's failure if it saw the loss first.
    EXPECT(lines == QStringList({present, miss})
               || lines == QStringList({present, miss, noSuchDeviceReadError()})
               || lines == QStringList({present, noSuchDeviceReadError(), miss}),
           "log differs: " + joinLines(lines));
    EXPECT(!QFileInfo::exists(target), "the interrupted read-back wrote the file");
    EXPECT(tool.idle(), "the window is not idle");
    EXPECT(tool.checkedOut() == 0, "a device is still checked out");
    EXPECT(tool.korvexDevicesListed() == 0, "the vanished device is still listed");
    TRY(before.differenceTo(Resources::settled()));
    return {};
}

// Runs as an unprivileged user: the device is listed but cannot be opened.
int childNoReadWriteAccess()
{
    Tool tool;
    if (!waitUntil(
            [&] {
                for (const QString &l : tool.history())
                    if (l.endsWith(QStringLiteral(" present.")))
                        return true;
                return false;
            },
            kDeviceWaitMs)) {
        std::printf("no present line as uid %u\n", unsigned(getuid()));
        return 1;
    }
    tool.form().btnReadStatusClick();
    pumpFor(kSettleMs);
    const QString expected = QStringLiteral("WRITE ERROR: Permission denied (D)");
    if (!tool.history().contains(expected)) {
        std::printf("log differs: %s\n", qPrintable(joinLines(tool.history())));
        return 1;
    }
    if (!tool.idle()) {
        std::printf("the window is not idle\n");
        return 1;
    }
    return 0;
}

QString noReadWriteAccess()
{
    const QString dir = scenarioDir("no_rw_access");
    Sim sim(QStringLiteral("E2E-RO"), {}, dir + QStringLiteral("/dump"));
    TRY(sim.start());
    const QString node = sim.node();
    EXPECT(chown(node.toLocal8Bit().constData(), 0, 0) == 0
               && chmod(node.toLocal8Bit().constData(), 0600) == 0,
           "cannot restrict " + node);
    QProcess child;
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("setpriv"),
                {QStringLiteral("--reuid=%1").arg(kNobody),
                 QStringLiteral("--regid=%1").arg(kNobody), QStringLiteral("--clear-groups"),
                 QCoreApplication::applicationFilePath(), QStringLiteral("--child"),
                 QStringLiteral("no_rw_access")});
    EXPECT(child.waitForFinished(120000), "the unprivileged run did not end");
    const QString out = QString::fromLocal8Bit(child.readAll()).trimmed();
    EXPECT(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
           "as uid 65534: " + out);
    EXPECT(sim.stop(), "korvex-sim did not end cleanly");
    EXPECT(sim.dump("commands.log").startsWith("taken=0 "), "the device received commands");
    return {};
}

// A real USB unit: korvex-sim --usb makes a HID gadget on a dummy_hcd
// controller, taken by usbcore, usbhid and hidraw as a unit on a cable. The
// kernel names its hid device "MANUFACTURER PRODUCT"; the window shows the
// USB device's product string, and the backend takes the manufacturer and the
// release number from there too, and the port from its name. A download goes
// out as usbhid's interrupt OUT transfers and is byte-exact. Run by
// e2e/guest-usb.sh, in the USB guest.
QString usbWindow()
{
    constexpr uint16_t kRelease = 0x0213;
    const QString dir = scenarioDir("usb_window");
    const Firmware fw = makeFirmware(dir, 20 * 512 + 77, 12 * 512 + 5);
    Sim sim(QStringLiteral("E2E-USB"),
            {QStringLiteral("--usb"), QStringLiteral("--udc"), QStringLiteral("dummy_udc.2"),
             QStringLiteral("--manufacturer"), QStringLiteral("Korvex Labs"),
             QStringLiteral("--bcd"), QString::number(kRelease)},
            dir + QStringLiteral("/dump"));
    TRY(sim.start());
    Tool tool;
    EXPECT(tool.waitForLine(sim.presentLine()), "no present line: " + joinLines(tool.history()));
    const auto devices = tool.controller().Devices();
    EXPECT(devices.size() == 1, "expected one unit, got " + QString::number(devices.size()));
    korvex::HidDevice &unit = *devices[0];
    EXPECT(unit.VendorName() == QLatin1String("Korvex Labs"), "manufacturer: " + unit.VendorName());
    EXPECT(unit.Attributes().VersionNumber == kRelease,
           "release number: " + QString::number(unit.Attributes().VersionNumber, 16));
    // dummy_udc.2's host side is bus 3; the unit is at its root port 1.
    QString port = QStringLiteral("(not listed)");
    for (const korvex::HidDeviceInfo &d : korvex::createLinuxHidBackend()->enumerate()) {
        if (d.serialNumber == QLatin1String("E2E-USB"))
            port = d.usbPort;
    }
    EXPECT(port == QLatin1String("3-1"), "USB port: " + port);
    const qint64 ms = tool.download(fw.img);
    std::printf("  download over usbhid of %lld + %lld bytes took %lld ms\n",
                (long long)fw.imgBytes.size(), (long long)fw.bitBytes.size(), (long long)ms);
    EXPECT(tool.memo().contains(QStringLiteral("Upgrade part2 ok. ")),
           "download failed: " + joinLines(tool.memo()));
    EXPECT(tool.idle(), "the window is not idle after the download");
    EXPECT(sim.stop(), "korvex-sim did not end cleanly");
    EXPECT(tool.waitForLine(sim.missLine()), "no miss line after the USB disconnect");
    EXPECT(sim.dump("part1.bin") == fw.imgBytes, "part1 flash differs from the .img file");
    EXPECT(sim.dump("part2.bin") == fw.bitBytes, "part2 flash differs from the .bit file");
    return {};
}

struct Scenario {
    const char *name;
    QString (*run)();
};

const Scenario kScenarios[] = {
    {"present_at_start", presentAtStart},
    {"unplug_replug", unplugReplug},
    {"download", download},
    {"unplug_mid_download", unplugMidDownload},
    {"debug_and_timeout", debugAndTimeout},
    {"wrong_input_length", wrongInputLength},
    {"two_devices", twoDevices},
    {"pid_f9_fallback", productF9Fallback},
    {"flash_readback", flashReadBack},
    {"no_rw_access", noReadWriteAccess},
    {"udev_rule", udevRule},
    {"checkin_latency", checkInLatency},
    {"flap_storm", flapStorm},
    {"replace_same_node", replaceAtSameNode},
    {"hub_pull_mid_download", hubPullMidDownload},
    {"unplug_during_readback", unplugDuringReadBack},
    {"steady_unit_after_storm", steadyUnitAfterStorm},
    // Not in the uhid guest's default run: needs dummy_hcd (e2e/guest-usb.sh).
    {"usb_window", usbWindow},
};

// only: empty for every scenario, else names separated by commas.
int runScenarios(const QString &only)
{
    const QStringList wanted = only.split(QLatin1Char(','), Qt::SkipEmptyParts);
    int passed = 0, failed = 0;
    for (const Scenario &s : kScenarios) {
        const bool usb = QLatin1String(s.name).startsWith(QLatin1String("usb_"));
        if (wanted.isEmpty() ? usb : !wanted.contains(QLatin1String(s.name)))
            continue;
        QElapsedTimer t;
        t.start();
        const QString why = s.run();
        if (why.isEmpty()) {
            ++passed;
            std::printf("PASS %s (%lld ms)\n", s.name, (long long)t.elapsed());
        } else {
            ++failed;
            std::printf("FAIL %s: %s\n", s.name, qPrintable(why));
        }
        std::fflush(stdout);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed > 0 ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    auto value = [&args](const char *name) {
        const int i = int(args.indexOf(QLatin1String(name)));
        return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
    };
    if (value("--child") == QLatin1String("no_rw_access"))
        return childNoReadWriteAccess();
    g_simPath = value("--sim");
    g_workDir = value("--work");
    g_rulesFile = value("--rules");
    if (g_simPath.isEmpty() || g_workDir.isEmpty()) {
        std::fprintf(
            stderr,
            "usage: korvex-e2e --sim PATH --work DIR --rules FILE [--only NAME[,NAME...]]\n");
        return 2;
    }
    if (access("/dev/uhid", R_OK | W_OK) != 0) {
        std::fprintf(stderr,
                     "korvex-e2e: /dev/uhid is not usable (run it in the test VM as root)\n");
        return 2;
    }
    QDir().mkpath(g_workDir);
    return runScenarios(value("--only"));
}
