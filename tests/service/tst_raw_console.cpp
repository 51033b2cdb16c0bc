// The raw report console: the byte grid, Write with its log lines, the Read
// toggle and Info. Headless, on the in-process backend with a fake clock.
#include <QtTest>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTimer>
#include <QToolButton>

#include <cerrno>
#include <memory>

#include "device/hid_types.h"
#include "service/Info.h"
#include "service/RawConsole.h"
#include "service/core/session_words.h"
#include "service/device_list_item.h"
#include "sim/fake_hid_backend.h"
#include "support/fake_time.h"
#include "support/log_lines.h"
#include "support/plugged_device.h"

using namespace korvex;

namespace {

// Passes everything to the fake backend, but a write may report fewer bytes
// written than were asked for.
class ShortWriteBackend final : public HidBackend {
public:
    explicit ShortWriteBackend(FakeHidBackend &inner) : inner_(inner) {}
    int writeCap = -1; // -1: no cap

    std::vector<HidDeviceInfo> enumerate() override { return inner_.enumerate(); }
    void setChangeHandler(std::function<void()> h) override
    {
        inner_.setChangeHandler(std::move(h));
    }
    Result<std::unique_ptr<HidHandle>> open(const QString &path) override
    {
        Result<std::unique_ptr<HidHandle>> handle = inner_.open(path);
        // A failed open is handed back as it is, with its error, and there is no handle to wrap.
        if (!handle.value)
            return handle;
        // The wrapper takes over the real handle and keeps a reference to this backend, so a cap
        // set after opening still applies to later writes.
        return std::unique_ptr<HidHandle>(std::make_unique<Handle>(std::move(handle.value), *this));
    }

private:
    class Handle final : public ForwardingHidHandle {
    public:
        Handle(std::unique_ptr<HidHandle> inner, ShortWriteBackend &owner)
            : ForwardingHidHandle(std::move(inner)), owner_(owner)
        {
        }
        Result<size_t> write(const uint8_t *buf, size_t len) override
        {
            // The inner write gets the whole buffer, so the fake backend records the full report;
            // just the count reported back is lowered.
            Result<size_t> n = inner().write(buf, len);
            // Errors pass unchanged, and the minimum means a cap can lower the count but never
            // raise it. A cap of 0 is a real cap, hence the test for >= 0.
            if (n.ok() && owner_.writeCap >= 0)
                n.value = std::min(n.value, size_t(owner_.writeCap));
            return n;
        }

    private:
        ShortWriteBackend &owner_;
    };
    FakeHidBackend &inner_;
};

// The console in a window of its own, logging into a list, with a data
// handler that shows a report as the main window's ShowRead does: its "R ..."
// line in debug mode.
struct Rig {
    // The order of the members matters: the backend uses the clock, shortWrites wraps the backend,
    // and the controller is built on shortWrites. Destruction runs the other way, so whatever is
    // referred to outlives its user.
    FakeClock clock;
    FakeHidBackend backend{&clock};
    ShortWriteBackend shortWrites{backend};
    FakePump pump{clock, &backend};
    LogLines log;
    QWidget window;                     // owns the console
    std::unique_ptr<HidController> ctl; // goes before the console
    HidDevice *currentDevice = nullptr;
    RawConsolePanel *console = nullptr;

    Rig()
    {
        // Built on the wrapper and not on the fake itself, or writeCap would have no effect.
        ctl = std::make_unique<HidController>(shortWrites);
        auto showRead = [this](HidDevice &, uint8_t reportId, const uint8_t *data, uint16_t size) {
            // The handler gets the report ID apart from the data; the log text is made from both
            // joined, with the ID as the first byte.
            QByteArray report(1, char(reportId));
            report.append(reinterpret_cast<const char *>(data), qsizetype(size));
            if (log.DebugMode())
                log.AddToHistory(replyLineText(report));
        };
        // currentDevice is still null here. Tests assign it later and the console follows, so it
        // works on the Rig's own variable. The console is freed by its parent, the window.
        console = new RawConsolePanel(log, *ctl, currentDevice, showRead, &window);
        console->BuildByteGrid(); // as the window's first activation does
    }
    // Ends the controller while the window, the console and the log still exist.
    ~Rig() { ctl.reset(); }

    QWidget *panel() const { return console; }

    // Plugs a device, lets the controller see it and returns it.
    HidDevice *plug(FakeDeviceSetup devSetup, QString *path = nullptr)
    {
        return plugAndScan(backend, *ctl, std::move(devSetup), path);
    }

    // A Korvex device with the given output report length, checked out as the
    // current device the way a procedure does it.
    HidDevice *current(uint16_t outputLen, QString *path = nullptr, uint32_t writeError = 0)
    {
        FakeDeviceSetup devSetup = korvexDeviceSetup(0x00F8);
        devSetup.info.caps.OutputReportByteLength = outputLen;
        devSetup.writeError = writeError;
        plug(devSetup, path);
        HidDevice *dev = nullptr;
        if (!ctl->CheckOutByID(dev, kKorvexVendorId, kKorvexProductIdA))
            return nullptr;
        currentDevice = dev;
        return dev;
    }

    QStringList lines() const { return log.lines; }
    // Takes the count of lines noted before an action and returns those added since, so earlier
    // log output doesn't disturb a comparison.
    QStringList newLines(int before) const { return lines().mid(before); }
};

// Builds the expected cell text without calling CellText, so the tests don't lean on the code they
// check.
QString hex2(int v) { return QStringLiteral("%1").arg(v, 2, 16, QLatin1Char('0')).toUpper(); }

} // namespace

// A typical test sets cell texts, triggers Write or Read and then looks at three places: the
// rewritten cells, the bytes that reached the fake backend and the lines added to the log. Click
// handlers are called directly or through the button; the toggle tests use the button, since a
// click is what changes its checked state.
class TestRawConsole : public QObject {
    Q_OBJECT
private slots:
    void panelLayout();
    void gridOnFirstActivationOnly();
    void cellsGoWithTheWindow();
    void reportIdCellRule_data();
    void reportIdCellRule();
    void cellsReadUpToOutputLength_data();
    void cellsReadUpToOutputLength();
    void writeLogLine();
    void shortWriteLogsOnlyWrittenBytes();
    void writeFailureLogsSystemText_data();
    void writeFailureLogsSystemText();
    void writeAfterCheckInFails();
    void zeroLengthOutputReport();
    void noCurrentDeviceDoesNothing();
    void readToggleBindsShowRead();
    void readWithoutAccessPutsToggleUp();
    void infoOpensNothingWithoutSelection();
    void infoShowsSelectedDevice();
    void speedButtonsTakeNoFocus();
};

void TestRawConsole::panelLayout()
{
    Rig rig;
    RawConsolePanel &f = *rig.console;
    QCOMPARE(f.DevListBox->parentWidget(), rig.panel());
    QCOMPARE(f.DevListBox->geometry(), QRect(16, 19, 366, 52));
    QVERIFY(f.DevListBox->isHidden());
    QCOMPARE(f.DevListBox->count(), 0);
    const struct {
        QToolButton *b;
        const char *name;
        const char *text;
        QRect geo;
    } buttons[] = {
        {f.InfoBtn, "InfoBtn", "Info", QRect(16, 80, 57, 22)},
        {f.ReadBtn, "ReadBtn", "Read", QRect(80, 80, 81, 22)},
        {f.WriteBtn, "WriteBtn", "Write", QRect(168, 80, 81, 22)},
    };
    for (const auto &b : buttons) {
        QCOMPARE(b.b->objectName(), QString::fromLatin1(b.name));
        QCOMPARE(b.b->text(), QString::fromLatin1(b.text));
        QCOMPARE(b.b->geometry(), b.geo);
        QCOMPARE(b.b->parentWidget(), rig.panel());
    }
    QVERIFY(f.ReadBtn->isCheckable());
    QVERIFY(!f.ReadBtn->isChecked());
    QVERIFY(!f.InfoBtn->isCheckable());
    QCOMPARE(f.Label1->text(), QStringLiteral("ReportID"));
    QCOMPARE(f.Label1->geometry(), QRect(17, 125, 57, 16));
    QCOMPARE(f.ReportID->geometry(), QRect(80, 122, 25, 24));
    QCOMPARE(f.ReportID->text(), QString());
    QCOMPARE(f.Edit1->objectName(), QStringLiteral("Edit1"));
    QCOMPARE(f.Edit1->geometry().topLeft(), QPoint(17, 154));
    // Position and width are fixed for this box; its height is left open.
    QCOMPARE(f.Edit1->width(), 25);
}

void TestRawConsole::gridOnFirstActivationOnly()
{
    Rig rig; // activated once
    RawConsolePanel &f = *rig.console;
    // The first cell is the Edit1 that the panel already had; the grid is built on from it.
    QCOMPARE(f.Edits[0], f.Edit1);
    for (size_t k = 0; k < f.Edits.size(); ++k)
        QVERIFY2(f.Edits[k] != nullptr, qPrintable(QString::number(k)));
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 16; ++c) {
            QLineEdit *cell = f.Edits[size_t(r * 16 + c)];
            QCOMPARE(cell->parentWidget(), rig.panel());
            // Columns are 27 pixels apart and rows 26. Cell 17, for example, is row 1, column 1
            // and sits at (44, 180).
            QCOMPARE(cell->pos(), QPoint(17 + 27 * c, 154 + 26 * r));
            QCOMPARE(cell->width(), 25);
            QVERIFY(cell->isHidden());
        }
    }
    // The cells from 64 on have no parent, so they are not on the panel. They still hold text that
    // a long report reads.
    for (size_t k = 64; k < f.Edits.size(); ++k) {
        QVERIFY(f.Edits[k]->parent() == nullptr);
        QVERIFY(!f.Edits[k]->isVisible());
        QCOMPARE(f.Edits[k]->text(), QString());
    }
    // Focus order runs through the grid cell by cell.
    QCOMPARE(f.Edits[1]->nextInFocusChain(), f.Edits[2]);

    const auto firstGrid = f.Edits;
    const qsizetype boxesOnPanel = rig.panel()->findChildren<QLineEdit *>().size();
    // Widgets without a parent count as top-level even when hidden, so this number would grow if a
    // repeated call made the off-panel cells again.
    const qsizetype topLevels = QApplication::topLevelWidgets().size();
    // Further activations must keep the same boxes, and with them what the user typed.
    f.BuildByteGrid();
    f.BuildByteGrid();
    QVERIFY(f.Edits == firstGrid);
    QCOMPARE(rig.panel()->findChildren<QLineEdit *>().size(), boxesOnPanel);
    QCOMPARE(QApplication::topLevelWidgets().size(), topLevels);
}

void TestRawConsole::cellsGoWithTheWindow()
{
    QPointer<QLineEdit> gridCell;
    QPointer<QLineEdit> hiddenCell;
    QPointer<QLineEdit> lastCell;
    {
        Rig rig;
        gridCell = rig.console->Edits[5];
        // This cell has no parent that would delete it, so it goes away only if the console sees
        // to it; cell 5 is a child of the panel.
        hiddenCell = rig.console->Edits[64];
        lastCell = rig.console->Edits[516];
        // Checked while the rig is alive, so that the null pointers below mean deleted and not
        // never created.
        QVERIFY(gridCell && hiddenCell && lastCell);
    }
    QVERIFY(gridCell.isNull());
    QVERIFY(hiddenCell.isNull());
    QVERIFY(lastCell.isNull());
}

void TestRawConsole::reportIdCellRule_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("reportId");
    QTest::newRow("1ff") << "1ff" << 0xFF;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("0x1") << "0x1" << 0;
    QTest::newRow("-1") << "-1" << 0;
    QTest::newRow("blank 1") << " 1" << 0;
    QTest::newRow("a") << "a" << 0x0A;
    // 33 bits are too many, so the whole text reads 0; cutting to the low byte would give FF.
    QTest::newRow("beyond 32 bits") << "1FFFFFFFF" << 0;
    QTest::newRow("32 bits") << "FFFFFF7c" << 0x7C;
}

void TestRawConsole::reportIdCellRule()
{
    QFETCH(QString, text);
    QFETCH(int, reportId);
    Rig rig;
    QString path;
    // A length of 2 makes the report the ID byte and one cell, so the ID under test stands alone
    // in front of 05.
    QVERIFY(rig.current(2, &path));
    rig.console->ReportID->setText(text);
    rig.console->Edits[0]->setText(QStringLiteral("5"));
    rig.console->WriteBtnClick();
    // The box is rewritten with the value that was really used, so "1ff" turns into FF and "0x1"
    // into 00.
    QCOMPARE(rig.console->ReportID->text(), hex2(reportId));
    const auto written = rig.backend.written(path);
    QCOMPARE(written.size(), size_t(1));
    QCOMPARE(written[0], (std::vector<uint8_t>{uint8_t(reportId), 0x05}));
    // The log line puts two blanks after the ID and one after each data byte, the last included.
    QCOMPARE(rig.lines().last(), QStringLiteral("W %1  05 ").arg(hex2(reportId)));
}

void TestRawConsole::cellsReadUpToOutputLength_data()
{
    QTest::addColumn<int>("outputLen");
    QTest::addColumn<int>("cellsRead");
    // One of the 517 bytes is the ID, so cells 0 to 515 are read and cell 516 is not.
    QTest::newRow("517-byte report") << 517 << 516;
    QTest::newRow("65-byte report: the grid") << 65 << 64;
    // The report is cut to 517 bytes, which again leaves 516 cells.
    QTest::newRow("longer than the buffer") << 600 << 516;
    // The ID alone fills the report; it is still sent, and the log line ends after its two blanks.
    QTest::newRow("1-byte report: no cell") << 1 << 0;
}

// Grid cells hold k+1 (k = 0..63); the undisplayed cells are empty except 516,
// which holds "AB" and, like every cell beyond the report, must stay untouched.
void TestRawConsole::cellsReadUpToOutputLength()
{
    QFETCH(int, outputLen);
    QFETCH(int, cellsRead);
    Rig rig;
    QString path;
    QVERIFY(rig.current(uint16_t(outputLen), &path));
    RawConsolePanel &f = *rig.console;
    for (int k = 0; k < 64; ++k)
        f.Edits[size_t(k)]->setText(QString::number(k + 1, 16));
    // Typed in lower case so that reading the cell would show: the rewrite would turn it into AB.
    f.Edits[516]->setText(QStringLiteral("ab"));
    f.ReportID->setText(QStringLiteral("3"));
    const int before = int(rig.lines().size());

    f.WriteBtnClick();

    const int sent = std::min(outputLen, 517);
    std::vector<uint8_t> expected(size_t(sent), 0);
    expected[0] = 0x03;
    // Byte 0 is the ID, so byte i comes from cell i - 1, which holds i in hex. Beyond the grid the
    // cells are empty and give 0.
    for (int i = 1; i < sent; ++i)
        expected[size_t(i)] = i <= 64 ? uint8_t(i) : 0;
    const auto written = rig.backend.written(path);
    QCOMPARE(written.size(), size_t(1));
    QCOMPARE(written[0], expected);

    for (int k = 0; k < 517; ++k) {
        const QString text = f.Edits[size_t(k)]->text();
        QString want;
        // A cell that was read shows two upper-case digits, with 00 for an empty one. One that was
        // not read keeps its text: for the 1-byte report, cell 9 still says "a" and not "0A".
        if (k < cellsRead)
            want = hex2(k < 64 ? k + 1 : 0);
        else if (k < 64)
            want = QString::number(k + 1, 16);
        else if (k == 516)
            want = QStringLiteral("ab");
        QVERIFY2(text == want, qPrintable(QStringLiteral("cell %1: %2").arg(k).arg(text)));
    }
    QString line = QStringLiteral("W 03  ");
    for (int i = 1; i < sent; ++i)
        line += hex2(expected[size_t(i)]) + QLatin1Char(' ');
    QCOMPARE(rig.newLines(before), QStringList{line});
}

void TestRawConsole::writeLogLine()
{
    Rig rig;
    QVERIFY(rig.current(3));
    rig.console->ReportID->setText(QStringLiteral("0"));
    rig.console->Edits[0]->setText(QStringLiteral("1"));
    rig.console->Edits[1]->setText(QStringLiteral("2"));
    rig.console->WriteBtnClick();
    QCOMPARE(rig.lines().last(), QStringLiteral("W 00  01 02 "));
}

void TestRawConsole::shortWriteLogsOnlyWrittenBytes()
{
    Rig rig;
    QVERIFY(rig.current(65));
    // Three bytes are the ID and two data bytes, so the log line stops after E1 although the
    // report has 64.
    rig.shortWrites.writeCap = 3;
    for (int k = 0; k < 64; ++k)
        rig.console->Edits[size_t(k)]->setText(QStringLiteral("e%1").arg(k % 10));
    rig.console->WriteBtnClick();
    QCOMPARE(rig.lines().last(), QStringLiteral("W 00  E0 E1 "));
    // All cells of the report were read even though fewer bytes went out.
    QCOMPARE(rig.console->Edits[63]->text(), QStringLiteral("E3"));
}

void TestRawConsole::writeFailureLogsSystemText_data()
{
    // The code is logged in hex without padding: 31 appears as 1F and EPIPE, 32 on Linux, as 20.
    QTest::addColumn<uint32_t>("code");
    QTest::addColumn<QString>("codeText");
    QTest::newRow("EIO") << uint32_t(EIO) << "5";
    QTest::newRow("code 31") << uint32_t(31) << "1F";
    QTest::newRow("EPIPE") << uint32_t(EPIPE) << "20";
}

void TestRawConsole::writeFailureLogsSystemText()
{
    QFETCH(uint32_t, code);
    QFETCH(QString, codeText);
    Rig rig;
    QVERIFY(rig.current(65, nullptr, code));
    // Not hex at all, so it reads as 0 and is rewritten to 00 before the write is tried.
    rig.console->ReportID->setText(QStringLiteral("xyz"));
    rig.console->Edits[0]->setText(QStringLiteral("7"));
    const int before = int(rig.lines().size());
    rig.console->WriteBtnClick();
    QCOMPARE(
        rig.newLines(before),
        QStringList{QStringLiteral("WRITE ERROR: %1 (%2)").arg(systemErrorText(code), codeText)});
    // The rewritten texts stay.
    QCOMPARE(rig.console->ReportID->text(), QStringLiteral("00"));
    QCOMPARE(rig.console->Edits[0]->text(), QStringLiteral("07"));
}

void TestRawConsole::writeAfterCheckInFails()
{
    Rig rig;
    HidDevice *dev = rig.current(65);
    QVERIFY(dev);
    HidDevice *checkedIn = dev;
    rig.ctl->CheckIn(checkedIn);
    // The device is present but no longer checked out.
    QCOMPARE(rig.ctl->Devices().size(), size_t(1));
    // The current device is set to one that is listed but not open, so the console does attempt
    // the write and it is the device that refuses.
    rig.currentDevice = rig.ctl->Devices().front();
    rig.console->WriteBtnClick();
    // Just the prefix is compared, since the reason given is up to the device layer.
    QVERIFY(rig.lines().last().startsWith(QStringLiteral("WRITE ERROR: ")));
}

// A device without output reports: no cell is read and the write is refused.
void TestRawConsole::zeroLengthOutputReport()
{
    Rig rig;
    QString path;
    QVERIFY(rig.current(0, &path));
    rig.console->Edits[0]->setText(QStringLiteral("1"));
    rig.console->WriteBtnClick();
    QCOMPARE(rig.console->Edits[0]->text(), QStringLiteral("1"));
    // The ID box is read and rewritten even when the report has no room for it.
    QCOMPARE(rig.console->ReportID->text(), QStringLiteral("00"));
    QVERIFY(rig.backend.written(path).empty());
    QVERIFY(rig.lines().last().startsWith(QStringLiteral("WRITE ERROR: ")));
}

void TestRawConsole::noCurrentDeviceDoesNothing()
{
    Rig rig;
    RawConsolePanel &f = *rig.console;
    QVERIFY(rig.currentDevice == nullptr);
    // Any pass through the write handler would turn this text into 00, so it shows whether the
    // handler stopped early.
    f.ReportID->setText(QStringLiteral("zz"));
    const QStringList before = rig.lines();
    f.WriteBtn->click();
    QCOMPARE(f.ReportID->text(), QStringLiteral("zz"));
    f.ReadBtn->click();
    // Without a device the toggle simply follows the clicks; it is not forced back up as it is
    // when opening fails.
    QVERIFY(f.ReadBtn->isChecked());
    f.ReadBtn->click();
    QVERIFY(!f.ReadBtn->isChecked());
    QCOMPARE(rig.lines(), before);
}

void TestRawConsole::readToggleBindsShowRead()
{
    Rig rig;
    QString path;
    HidDevice *dev = rig.current(65, &path);
    QVERIFY(dev);
    // Removes a handler that may already be set, so HasOnData below can be true only through the
    // Read button.
    dev->SetOnData({});
    // The Rig's handler logs nothing outside debug mode, so the R line below depends on this.
    rig.log.debugMode = true;

    rig.console->ReadBtn->click();
    QVERIFY(rig.console->ReadBtn->isChecked());
    QVERIFY(dev->HasOnData());
    const int before = int(rig.lines().size());
    rig.backend.inject(path, FakeReply{std::vector<uint8_t>(128, 0x5A), 0});
    QVERIFY(rig.backend.settle());
    // The report may need the event loop to reach the handler, so the log is polled and not read
    // once.
    QTRY_COMPARE(rig.newLines(before).size(), qsizetype(1));
    QVERIFY(rig.newLines(before).first().startsWith(QStringLiteral("R  00 5A 5A")));

    rig.console->ReadBtn->click();
    QVERIFY(!rig.console->ReadBtn->isChecked());
    QVERIFY(!dev->HasOnData());
}

void TestRawConsole::readWithoutAccessPutsToggleUp()
{
    Rig rig;
    FakeDeviceSetup devSetup = korvexDeviceSetup(0x00F9);
    devSetup.info.hasReadWriteAccess = false;
    // Opening the device fails with "permission denied", so the click can't start reading.
    devSetup.openError = EACCES;
    HidDevice *dev = rig.plug(devSetup);
    QVERIFY(dev);
    rig.currentDevice = dev;
    const QStringList before = rig.lines();
    rig.console->ReadBtn->click();
    // The click itself put the toggle down, so the console must have raised it again after the
    // failed open.
    QVERIFY(!rig.console->ReadBtn->isChecked());
    QVERIFY(!dev->HasOnData());
    QCOMPARE(rig.lines(), before);
}

void TestRawConsole::infoOpensNothingWithoutSelection()
{
    Rig rig;
    HidDevice *dev = rig.plug(korvexDeviceSetup());
    QVERIFY(dev);
    bool opened = false;
    QTimer watchdog;
    // A modal window would keep click() from returning and hang the test. The timer also runs
    // inside that window's event loop, notes that it opened and closes it.
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
        if (auto *w = QApplication::activeModalWidget()) {
            opened = true;
            w->close();
        }
    });
    watchdog.start(10);
    rig.console->InfoBtn->click(); // empty list
    auto *item = new QListWidgetItem(QStringLiteral("dev"), rig.console->DevListBox);
    AttachDevice(*item, dev);
    rig.console->InfoBtnClick(); // listed, nothing selected
    item->setSelected(true);
    // The item now carries an address that belongs to no device. The console has to compare it
    // with the devices the controller holds before touching what it points to.
    AttachDevice(*item, reinterpret_cast<HidDevice *>(quintptr(0x1000))); // not held
    rig.console->InfoBtnClick();
    // Leaves time for a few timer ticks, so a window that opened without blocking would be noticed
    // as well.
    QTest::qWait(30);
    QVERIFY(!opened);
}

void TestRawConsole::infoShowsSelectedDevice()
{
    Rig rig;
    FakeDeviceSetup devSetup = korvexDeviceSetup(0x00F9);
    devSetup.strings = {{1, QStringLiteral("Korvex")}};
    HidDevice *dev = rig.plug(devSetup);
    QVERIFY(dev);
    auto *item = new QListWidgetItem(QStringLiteral("dev"), rig.console->DevListBox);
    AttachDevice(*item, dev);
    item->setSelected(true);

    QString shownPid;
    QStringList shownStrings;
    QWidget *parentOfDialog = nullptr;
    QTimer poll;
    int polls = 0;
    // The click below returns after the dialog closes, so its contents must be read from inside
    // its own event loop by this timer.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        auto *info = qobject_cast<TInfoForm *>(modal);
        if (!info) {
            // Counts only while some other modal window is up. After 500 polls of 5 ms, about 2.5
            // seconds, it is closed and the comparisons below fail instead of the test hanging.
            if (modal && ++polls > 500)
                modal->close(); // never hang on a window that is not ours
            return;
        }
        poll.stop();
        // The texts are copied out here because the form no longer exists once click() has
        // returned.
        shownPid = info->Pid->text();
        for (int i = 0; i < info->DevStrings->count(); ++i)
            shownStrings << info->DevStrings->item(i)->text();
        parentOfDialog = info->parentWidget();
        info->accept();
    });
    poll.start(5);
    rig.console->InfoBtn->click();
    QCOMPARE(shownPid, QStringLiteral("00F9"));
    QCOMPARE(shownStrings, QStringList{"  1) Korvex"});
    // The dialog's parent is the top-level window, not the panel that holds the button.
    QCOMPARE(parentOfDialog, &rig.window);
    // The window is freed once it closed.
    QVERIFY(rig.window.findChildren<TInfoForm *>().isEmpty());
}

// Speed buttons: a click or Tab never moves the keyboard focus to them.
void TestRawConsole::speedButtonsTakeNoFocus()
{
    Rig rig;
    RawConsolePanel &f = *rig.console;
    rig.window.resize(520, 300);
    rig.window.show();
    // Keyboard focus goes to widgets of the active window, so being merely exposed is not enough
    // here.
    QVERIFY(QTest::qWaitForWindowActive(&rig.window));
    for (QToolButton *b : {f.InfoBtn, f.ReadBtn, f.WriteBtn}) {
        QCOMPARE(b->focusPolicy(), Qt::NoFocus);
        f.ReportID->setFocus();
        QTRY_VERIFY(f.ReportID->hasFocus());
        // A simulated mouse press passes through Qt's click-to-focus handling, which calling
        // click() would bypass.
        QTest::mouseClick(b, Qt::LeftButton);
        QVERIFY2(f.ReportID->hasFocus(), qPrintable(b->objectName()));
    }
    // Tab goes round the boxes only.
    for (int i = 0; i < 8; ++i) {
        // Sent to whichever box has the focus now, so the steps follow one another round the
        // chain.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focused = QApplication::focusWidget();
        QVERIFY(focused != f.InfoBtn && focused != f.ReadBtn && focused != f.WriteBtn);
    }
}

QTEST_MAIN(TestRawConsole)
#include "tst_raw_console.moc"
