// The main window: its layout, start-up, the file choice, the activity log, the
// device events and the small handlers around the procedures. Runs headless on
// the in-process HID backend with a fake clock; the file dialogs are replaced.
#include <QtTest>

#include <QCheckBox>
#include <QClipboard>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>

#include <memory>
#include <set>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/DevReader.h"
#include "app/flat_widgets.h"
#include "app/history_list.h"
#include "service/CardRecord.h"
#include "service/RawConsole.h"
#include "device/hid_types.h"
#include "sim/fake_hid_backend.h"
#include "sim/fake_korvex_device.h"
#include "support/fake_time.h"
#include "support/handle_counting_backend.h"

using namespace korvex;

namespace {

// One window on a fake world, with scripted dialogs that record their calls.
struct Rig {
    // Declaration order matters here: backend and pump are built on clock, and the window in form
    // on all three. Members are made from top to bottom, so clock has to come first.
    FakeClock clock;
    FakeHidBackend backend{&clock};
    FakePump pump{clock, &backend};
    std::unique_ptr<TMainForm> form;

    std::vector<std::optional<QString>> openAnswers; // consumed front first
    QStringList openCalls;                           // "current" argument of each call
    // As in the other dialog answers, nullopt stands for a cancelled dialog. It is also the value
    // a fresh Rig starts with, so a test that sets no answer gets a cancel.
    std::optional<QString> saveLogAnswer;
    std::optional<QString> saveFlashAnswer;
    QStringList errorReports;

    // Kept apart from construction so that a test can plug devices into backend before the window
    // exists and so have them found by its first scan. The hooks set here capture this Rig's
    // address, so the Rig must stay where it is while the window lives.
    void create()
    {
        form = std::make_unique<TMainForm>(backend, clock, pump);
        // Notes the path the dialog would start from, then plays the next scripted answer. Once
        // the script is used up every further call is a cancel, so an unexpected dialog cannot
        // block the test; it shows up in openCalls.
        form->dialogs.openFirmware = [this](const QString &current) -> std::optional<QString> {
            openCalls << current;
            if (openAnswers.empty())
                return std::nullopt;
            // The answer is taken as a value before the erase, because front() gives a reference
            // into the vector that erase would leave dangling.
            auto answer = openAnswers.front();
            openAnswers.erase(openAnswers.begin());
            return answer;
        };
        // The hook reads the field when the dialog is asked for, not now, so a test may set its
        // answer after create().
        form->dialogs.saveLog = [this] { return saveLogAnswer; };
        form->dialogs.saveFlash = [this] { return saveFlashAnswer; };
        form->dialogs.errorReport = [this](const QString &text) { errorReports << text; };
    }

    // The window goes first, by hand. openCalls, the answers and errorReports are declared after
    // form, so without this they would be destroyed before it, and a hook called while the window
    // closes down would touch dead members.
    ~Rig() { form.reset(); }
};

// Lets queued work run: the controller's first scan, the backend's change
// announcements and the scans they cause.
void runEventLoop()
{
    // One pass may queue work for the next: a plug is announced, the announcement starts a scan,
    // the scan logs. Ten passes leave room for such a chain, and the fixed count means that work
    // which keeps queueing itself cannot hang a test.
    for (int i = 0; i < 10; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// Splits the visible log into its lines. For example "a\nb\n" loses its last break and becomes
// {"a", "b"}.
QStringList memoLines(const TMainForm &form)
{
    // Every line is followed by a line break.
    QString text = form.Memo1->toPlainText();
    // An untouched log gives no lines at all. This differs from one logged empty line: there the
    // text is "\n", which after the chop splits into a list with a single empty string.
    if (text.isEmpty())
        return {};
    // A log that breaks the rule is turned into a marker line, so the caller's comparison fails
    // and prints the reason.
    if (!text.endsWith(QLatin1Char('\n')))
        return {QStringLiteral("<last line without a line break>")};
    // Without dropping the final break, the split would add an empty string after the last real
    // line.
    text.chop(1);
    return text.split(QLatin1Char('\n'));
}

// The hidden history list gets the same lines as the visible log but is cleared separately, so the
// tests often compare this result with memoLines().
QStringList historyLines(const TMainForm &form)
{
    QStringList lines;
    for (int i = 0; i < form.HistoryListBox->count(); ++i)
        lines << form.HistoryListBox->item(i)->text();
    return lines;
}

// Looks the device up without checking it out, so a test can ask for its state without changing
// it. The first match wins, and null means that no listed device has this serial.
HidDevice *deviceWithSerial(TMainForm &form, const QString &serial)
{
    for (HidDevice *dev : form.HidCtl->Devices()) {
        if (dev->SerialNumber() == serial)
            return dev;
    }
    return nullptr;
}

// Builds a device whose listing and string descriptors agree. The input length counts the report
// ID byte too: the default 129 fits a request for 128 data bytes, and the 65 used by the
// short-report tests fits a request for 64.
FakeDeviceSetup korvexSetup(uint16_t productId, const QString &product, const QString &serial,
                            uint16_t inputLength = 129)
{
    FakeDeviceSetup devSetup = korvexDeviceSetup(productId);
    devSetup.info.productName = product;
    devSetup.info.serialNumber = serial;
    devSetup.info.caps.InputReportByteLength = inputLength;
    // Drops the strings that the base setup may carry. Otherwise a device meant to have no product
    // or serial could still report one.
    devSetup.strings.clear();
    if (!product.isEmpty())
        devSetup.strings[2] = product;
    // An empty serial leaves its descriptor out altogether instead of adding an empty one, as for
    // the product above.
    if (!serial.isEmpty())
        devSetup.strings[3] = serial;
    return devSetup;
}

// The fake world, but an open of a changed node proves that the node now holds
// another device (every node when none is named).
class ChangedNodes final : public HidBackend {
public:
    // inner is only referenced and must outlive this object. With no paths given, every
    // openDevice() is refused.
    explicit ChangedNodes(HidBackend &inner, QStringList changedPaths = {})
        : inner_(inner), changed_(std::move(changedPaths))
    {
    }
    std::vector<HidDeviceInfo> enumerate() override { return inner_.enumerate(); }
    Result<std::unique_ptr<HidHandle>> open(const QString &path) override
    {
        return inner_.open(path);
    }
    // Only this way of opening, which is told which device was listed, can find the change. open()
    // by bare path goes straight through to the inner backend.
    Result<std::unique_ptr<HidHandle>> openDevice(const HidDeviceInfo &info) override
    {
        // With paths {f8}, for example, a device at another path opens as usual and the one at f8
        // fails. With an empty list the first test is false, so nothing gets past this line.
        if (!changed_.isEmpty() && !changed_.contains(info.path))
            return inner_.openDevice(info);
        return Error(ErrorCode::DeviceChanged, 0, QStringLiteral("another device at the node"));
    }
    // Passed on so that plugging into the inner backend still makes the window scan. Listing stays
    // as usual as well, so a changed node looks normal until it is opened.
    void setChangeHandler(std::function<void()> handler) override
    {
        inner_.setChangeHandler(std::move(handler));
    }

private:
    HidBackend &inner_;
    QStringList changed_;
};

// A file that cannot be opened gives a marker instead of an empty array, so a file that is not
// there cannot pass for an empty one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

// The user the unwritable-folder save runs as when the tests run as root
// (root may write anywhere).
constexpr uid_t kUnprivilegedUid = 65534;
constexpr gid_t kUnprivilegedGid = 65534;
// Exit code of the child run that could not change its user. The child runs a single test
// function, so the parent can tell this from a failed check and skip the test.
constexpr int kCannotDropPrivileges = 77;
// Set in the child run of saveLogInFolderUserCannotWrite: the file to save to.
constexpr char kSaveTargetVariable[] = "KORVEX_TEST_SAVE_LOG_TARGET";

// The inode number tells a file written in place (same number) from one replaced by a new file
// (another number). It returns 0 when the file cannot be examined, so callers check for that
// before comparing.
ino_t inodeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Saves "saved\nlog" to target through the window's log menu; true when it
// was written with no error report.
bool saveLogThroughWindow(const QString &target)
{
    // Each call has a window and world of its own, with no device plugged in. Both the test
    // process and the unprivileged child run come through here.
    Rig rig;
    rig.create();
    rig.form->pnlRecord->memoLog->setPlainText(QStringLiteral("saved\nlog"));
    rig.saveLogAnswer = target;
    rig.form->menuSaveLog->trigger();
    // Both halves are needed: a report alone would not show that the text arrived, and matching
    // contents alone would not show that the window stayed quiet. The single line break is
    // expected as CR LF.
    return rig.errorReports.isEmpty() && readAll(target) == QByteArray("saved\r\nlog");
}

} // namespace

// Qt Test runs each private slot as a test, and a slot named with _data at its end supplies the
// rows for the test before that suffix. The class has no members, so the windows and devices of
// one test do not reach the next.
class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void windowSettings();
    void controlLayout_data();
    void controlLayout();
    void onlySixControlsInClientArea();
    void startWithoutDevice();
    void focusOrderAndEnter();
    void deviceAtStartLoggedOnce();
    void deviceNames_data();
    void deviceNames();
    void otherVendorLogsNothing();
    void deviceChangeRaisesReadToggleQuietly();
    void removalAndReplugWhileIdle();
    void arrivalEmptiesCurrentDevice();
    void firstFoundHandedOut();
    void shortReportDeviceCheckedBackIn();
    void shortReportFallsBackToSecondProduct();
    void scrollWidth_data();
    void scrollWidth();
    void clearEmptiesListOnly();
    void cancelKeepsEarlierChoice();
    void choosingTwiceLogsTwice();
    void titlebarFileButtonLogsItsOwnPrefix();
    void controlCharactersInNameLoggedEscaped();
    void deviceStringsLoggedEscaped();
    void loadButtonsSwapOnHover();
    void secondActivationBuildsNothing();
    void popupMenuItems();
    void saveLogWritesCrLfAndOverwrites();
    void saveLogCancelledWritesNothing();
    void saveLogFailureReported();
    void saveLogReplacesFileWhereItCan();
    // The test starts its own program again with this name as a string argument, so renaming the
    // slot means changing that string too.
    void saveLogInFolderUserCannotWrite();
    void buttonEnabled();
    void stopAndClose();
    void readErrorLine_data();
    void readErrorLine();
    void progressBarsClamp();
    void downloadFrame();
    void downloadWithoutDeviceLogsNotFound();
    void downloadToAChangedNodeSendsNothing();
    void changedNodeEndsTheProcedure();
    void saveFlashCancelledDoesNothing();
    void saveFlashOfADeviceThatSendsNoDataEnds();
    void downloadFileErrorReported();
    void downloadThroughWindow();
    void closeWhileStatusAnswerPending();
    void panelControlsFoundByName();
    void panelsWorkThroughWindow();
};

void TestMainWindow::windowSettings()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    QCOMPARE(f.windowTitle(), QStringLiteral("Korvex Tool"));
    QCOMPARE(f.size(), QSize(685, 366));
    // Minimum and maximum both equal to the size are what keep the user from resizing the window.
    // The controls have fixed places, so another size would cut them off or leave gaps.
    QCOMPARE(f.minimumSize(), QSize(685, 366));
    QCOMPARE(f.maximumSize(), QSize(685, 366));
    QVERIFY(!(f.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(f.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(f.windowFlags() & Qt::WindowCloseButtonHint);
    QCOMPARE(f.font().pixelSize(), 13);
    // QFont gives back the family that was asked for, even where that font is not installed, so
    // this holds on machines without it.
    QCOMPARE(f.font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(f.pnlRecord->font().pixelSize(), 11);
    QCOMPARE(f.HistoryListBox->font().pixelSize(), 13);
    QCOMPARE(f.HistoryListBox->font().family(), QStringLiteral("Courier New"));
    QVERIFY(!f.HistoryListBox->isEnabled());
    QVERIFY(f.FlatSpeedButton1->font().bold());
    QVERIFY(f.Memo1->isReadOnly());
    QCOMPARE(f.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(f.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(f.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QVERIFY(f.Edit2->isReadOnly());
    QVERIFY(!f.ckboxDebugMode->isChecked());
    QCOMPARE(f.FlatButton2->toolTip(), QStringLiteral("Load file to upgrade device firmware"));
    QCOMPARE(f.FlatButton3->toolTip(), QStringLiteral("Load file to upgrade device firmware"));
    // The service buttons as the window starts.
    QVERIFY(!f.btnProgramMain->isEnabled());
    // The two program buttons start disabled although the window is idle. ButtonEnabled(true),
    // which ends a busy spell, enables them as well, so the state at start and the state after a
    // run differ.
    QVERIFY(!f.btnProgramFlash->isEnabled());
    QVERIFY(!f.btnStop->isEnabled());
    QVERIFY(f.btnProgram->isEnabled());
    QVERIFY(f.SaveBtn->isEnabled());
    QVERIFY(f.btnReadStatus->isEnabled());
    QVERIFY(f.btnI2cRead->isEnabled());
}

void TestMainWindow::controlLayout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("hidden");

    // The name serves twice: as the row's tag in the test output and as the object name under
    // which controlLayout() finds the control.
    auto row = [](const char *name, int l, int t, int w, int h, const char *text, bool hidden) {
        QTest::newRow(name) << QString::fromLatin1(name) << QRect(l, t, w, h)
                            << QString::fromLatin1(text) << hidden;
    };
    row("Label3", 8, 11, 86, 19, "File Name:", false);
    row("Edit2", 80, 8, 505, 24, "", false);
    row("Button1", 591, 7, 86, 27, "Open File...", false);
    row("btnOpenFile", 591, 38, 86, 27, "Download", false);
    row("Memo1", 8, 40, 577, 290, "", false);
    row("ProgressBar1", 8, 333, 577, 25, "", false);
    row("btnProgramMain", 591, 103, 86, 27, "Wr Main", true);
    row("btnProgramFlash", 591, 142, 86, 27, "Wr Flash", true);
    row("btnStop", 591, 182, 86, 27, "Stop", true);
    row("btnProgram", 591, 221, 86, 27, "Wr FPGA", true);
    row("ClearBtn", 591, 261, 86, 27, "Clear", true);
    row("SaveBtn", 47, 433, 81, 48, "Save", true);
    row("btnReadStatus", -12, 443, 81, 48, "Read Status", true);
    row("btnI2cRead", -12, 552, 81, 48, "I2cRd", true);
    row("ckboxDebugMode", -16, 632, 97, 17, "Debug Mode", true);
    row("edtFileName", 80, 35, 505, 24, "", true);
    row("Panel1", 853, -51, 497, 274, "", true);
    row("pnlRecord", 899, -413, 550, 449, "", true);
    // At top 388 the panel begins below the window's height of 366. It counts as shown, yet
    // nothing of it can be seen.
    row("FlatTitlebar2", 8, 388, 682, 284, "", false);
    // Positions are relative to the parent widget, so this is a place inside the title-bar panel
    // and not in the window's own corner.
    row("FlatSpeedButton1", 3, 3, 46, 21, " File..", false);
    // Both load buttons have the same rectangle. Showing one while hiding the other therefore
    // looks like a single button that changes its picture.
    row("FlatButton2", 327, 28, 34, 35, "", true);
    row("FlatButton3", 327, 28, 34, 35, "", true);
    row("Image3", 295, 69, 92, 92, "", true);
    row("FlatProgressBar1", 19, 222, 486, 15, "", false);
    row("HistoryListBox", 416, 168, 281, 48, "", true);
}

void TestMainWindow::controlLayout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, hidden);

    Rig rig;
    rig.create();
    // The lookup goes by object name through all levels, so a control inside a panel is found just
    // like one placed straight on the window.
    auto *w = rig.form->findChild<QWidget *>(name);
    QVERIFY2(w, qPrintable(name));
    QCOMPARE(w->geometry(), geometry);
    // isHidden() tells whether the control itself was hidden. isVisible() would be false for every
    // control here, since the window has not been shown.
    QCOMPARE(w->isHidden(), hidden);
    // Only buttons, labels and line edits have their text compared. A label whose row has no text
    // is passed over, and for the log, the bars and the panels only place and visibility count.
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        QCOMPARE(b->text(), text);
    else if (auto *l = qobject_cast<QLabel *>(w); l && !text.isEmpty())
        QCOMPARE(l->text(), text);
    else if (auto *e = qobject_cast<QLineEdit *>(w))
        QCOMPARE(e->text(), text);
}

void TestMainWindow::onlySixControlsInClientArea()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    std::set<QString> seen;
    // Direct children are enough: what lies in a panel can be seen only where the panel itself
    // can.
    for (QWidget *child : f.findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        // Menus and dialogs may be children of the window too, but are windows of their own and
        // take no room in it.
        if (child->isWindow() || child->isHidden())
            continue;
        // Overlapping the client area by a single pixel counts. The title-bar panel at top 388
        // does not meet a rectangle 366 high, so it stays out.
        if (child->geometry().intersects(f.rect()))
            seen.insert(child->objectName());
    }
    // Both sides are sorted sets, so the order in which the window creates its children plays no
    // part.
    const std::set<QString> expected{QStringLiteral("Label3"),  QStringLiteral("Edit2"),
                                     QStringLiteral("Button1"), QStringLiteral("btnOpenFile"),
                                     QStringLiteral("Memo1"),   QStringLiteral("ProgressBar1")};
    // Turned into string lists because QCOMPARE can print those when they differ.
    QCOMPARE(QStringList(seen.begin(), seen.end()), QStringList(expected.begin(), expected.end()));
    // The title-bar panel is shown, but lies wholly below the client area.
    QVERIFY(!f.FlatTitlebar2->isHidden());
    QVERIFY(f.FlatTitlebar2->y() >= f.height());
}

void TestMainWindow::startWithoutDevice()
{
    Rig rig;
    rig.create();
    rig.form->show();
    runEventLoop();
    TMainForm &f = *rig.form;
    QVERIFY(f.Memo1->toPlainText().isEmpty());
    QCOMPARE(f.HistoryListBox->count(), 0);
    QCOMPARE(f.HistoryListBox->ScrollWidth(), 0);
    QCOMPARE(f.ProgressPosition(ProgressBarId::Main), 0);
    QCOMPARE(f.ProgressPosition(ProgressBarId::Flat), 0);
    QCOMPARE(f.ProgressBar1->value(), 0);
    QCOMPARE(f.FlatProgressBar1->value(), 0);
    QVERIFY(f.Edit2->text().isEmpty());
    QVERIFY(f.FileOpenDialog1FileName.isEmpty());
    QVERIFY(f.CurrentDevice == nullptr);
}

void TestMainWindow::focusOrderAndEnter()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    f.show();
    // Keyboard focus belongs to the active window. Without waiting for the window to be exposed
    // and then active, focusWidget() could still be null in the checks below.
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f.btnOpenFile));
    f.Edit2->setText(QStringLiteral("/fw/shown.img")); // to see that Tab selects nothing

    QTest::keyClick(&f, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f.Button1));
    QTest::keyClick(&f, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f.Memo1));
    // Sent to the log itself, not to the window, because a text field may keep Tab for its own
    // use. A key given to the window would go round the very thing being checked.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab); // the log passes Tab on
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f.Edit2));
    QCOMPARE(f.Edit2->selectedText(), QString()); // no select-all on focus
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f.btnOpenFile));
    // One step back from "Download" leads to the file name, which closes the ring: Download, Open
    // File, the log, the file name, and Download again.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(f.Edit2));

    // Enter presses the focused "Download"; with no file chosen that does nothing,
    // not even open a dialog.
    f.btnOpenFile->setFocus();
    // The Return key goes to the button that has the focus, so the button's own key handling is
    // tested and not just its click handler.
    QTest::keyClick(f.btnOpenFile, Qt::Key_Return);
    QVERIFY(f.Memo1->toPlainText().isEmpty());
    QVERIFY(rig.openCalls.isEmpty());
    // Enter on the focused "Open File..." opens the dialog.
    f.Button1->setFocus();
    QTest::keyClick(f.Button1, Qt::Key_Return);
    // No answer was scripted, so the dialog counts as cancelled. The recorded call alone shows
    // that it was opened.
    QCOMPARE(rig.openCalls.size(), 1);
}

void TestMainWindow::deviceAtStartLoggedOnce()
{
    Rig rig;
    // Plugged in before create(), so that the device is already there for the window's first scan
    // and does not arrive later as a change.
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("Korvex Board"), QStringLiteral("S1")));
    rig.create();
    // The first scan runs from the event loop, not while the window is built.
    QVERIFY(rig.form->Memo1->toPlainText().isEmpty());
    rig.form->show();
    // Activation is run by hand on top of the show. Neither may announce the device a second time,
    // so exactly one line is expected below.
    rig.form->FormActivate();
    runEventLoop();
    QCOMPARE(memoLines(*rig.form),
             QStringList{QStringLiteral("Korvex Board (Serial=S1) present.")});
    QCOMPARE(historyLines(*rig.form), memoLines(*rig.form));
    // The newest line is the current one; with a single line that is row 0.
    QCOMPARE(rig.form->HistoryListBox->currentRow(), 0);
}

// The name is the product string, or the two IDs as four hex digits each when there is none. A
// serial follows in brackets only when it is not empty. For instance 0xF9 with serial "77" gives
// "Device VID=04B4 PID=00F9 (Serial=77)".
void TestMainWindow::deviceNames_data()
{
    QTest::addColumn<int>("productId");
    QTest::addColumn<QString>("product");
    QTest::addColumn<QString>("serial");
    QTest::addColumn<QString>("name");

    QTest::newRow("product and serial") << 0xF8 << "Korvex Board"
                                        << "A1B2"
                                        << "Korvex Board (Serial=A1B2)";
    QTest::newRow("product only") << 0xF8 << "Korvex Board"
                                  << ""
                                  << "Korvex Board";
    QTest::newRow("serial only") << 0xF9 << ""
                                 << "77"
                                 << "Device VID=04B4 PID=00F9 (Serial=77)";
    QTest::newRow("no strings F8") << 0xF8 << ""
                                   << ""
                                   << "Device VID=04B4 PID=00F8";
    QTest::newRow("no strings F9") << 0xF9 << ""
                                   << ""
                                   << "Device VID=04B4 PID=00F9";
    // The serial looks like placeholders for both QString::arg and printf. It has to come out
    // unchanged, which fails if the name is built by filling in a text that already holds the
    // serial.
    QTest::newRow("percent in serial") << 0xF8 << ""
                                       << "%1%s"
                                       << "Device VID=04B4 PID=00F8 (Serial=%1%s)";
}

void TestMainWindow::deviceNames()
{
    QFETCH(int, productId);
    QFETCH(QString, product);
    QFETCH(QString, serial);
    QFETCH(QString, name);

    Rig rig;
    rig.create();
    // Lets the first scan finish with nothing plugged in, so that the device below comes in as an
    // arrival.
    runEventLoop();
    rig.backend.plug(korvexSetup(uint16_t(productId), product, serial));
    runEventLoop();
    QCOMPARE(memoLines(*rig.form), QStringList{name + QStringLiteral(" present.")});
    const auto devices = rig.form->HidCtl->Devices();
    QCOMPARE(devices.size(), size_t(1));
    // The same name must come from asking directly as from the log line, which adds only "
    // present." to it.
    QCOMPARE(rig.form->DeviceName(*devices.front()), name);
}

void TestMainWindow::otherVendorLogsNothing()
{
    Rig rig;
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("Korvex"), QStringLiteral("K1")));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    // A successful selection checks the device out and makes it the current one. The test holds it
    // from here and gives it back at the end.
    HidDevice *dev = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).value;
    QVERIFY(dev);
    QCOMPARE(f.CurrentDevice, dev);
    const QStringList before = memoLines(f);

    int offered = 0;
    // Counts the devices a scan offers, then hands each on to the window's own handler. The window
    // behaves as before, and the test can tell a scan that found nothing to log from one that
    // never ran.
    f.HidCtl->OnEnumerate = [&](HidDevice &d, int idx) {
        ++offered;
        return f.HidCtlEnumerate(d, idx);
    };
    // A leftover entry to watch: it must be gone after the device change, which shows that the
    // change reached the panel.
    if (f.Panel1->DevListBox)
        f.Panel1->DevListBox->addItem(QStringLiteral("stale"));
    FakeDeviceSetup mouse;
    // Product ID and report length match a Korvex device, so the vendor ID alone sets this one
    // apart.
    mouse.info.attributes.VendorID = 0x046D;
    mouse.info.attributes.ProductID = 0x00F8;
    mouse.info.caps.InputReportByteLength = 129;
    mouse.info.productName = QStringLiteral("Mouse");
    rig.backend.plug(mouse);
    runEventLoop();

    QCOMPARE(memoLines(f), before);
    // The arrival of a Korvex device empties CurrentDevice, as arrivalEmptiesCurrentDevice()
    // shows. One from another vendor must leave it alone.
    QCOMPARE(f.CurrentDevice, dev);
    // The device change still ran: both present devices were offered.
    QCOMPARE(offered, 2);
    if (f.Panel1->DevListBox)
        QCOMPARE(f.Panel1->DevListBox->count(), 0);
    // Gives back the device that SelectHidDevice() checked out above.
    f.HidCtl->CheckIn(dev);
}

void TestMainWindow::deviceChangeRaisesReadToggleQuietly()
{
    Rig rig;
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("K"), QStringLiteral("k")));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    QVERIFY(f.Panel1->ReadBtn);
    HidDevice *dev = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).value;
    QVERIFY(dev);
    // Clicking turns the toggle on and, through its handler, binds a data handler to the current
    // device. Both are checked at once, so that the later checks start from a known state.
    f.Panel1->ReadBtn->click();
    QVERIFY(f.Panel1->ReadBtn->isChecked());
    QVERIFY(dev->HasOnData());

    FakeDeviceSetup other;
    // Another vendor again, so that the change raises the toggle without also emptying
    // CurrentDevice.
    other.info.attributes.VendorID = 0x1234;
    other.info.attributes.ProductID = 0x0001;
    rig.backend.plug(other);
    runEventLoop();
    // The toggle is up, but its handler did not run: the data handler stays.
    QVERIFY(!f.Panel1->ReadBtn->isChecked());
    QVERIFY(dev->HasOnData());
    QCOMPARE(f.CurrentDevice, dev);
    f.HidCtl->CheckIn(dev);
}

void TestMainWindow::removalAndReplugWhileIdle()
{
    Rig rig;
    // The path that plug() returns names this device's node and is needed to unplug it later.
    const QString path = rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("Korvex"), QString()));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    HidDevice *dev = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).value;
    QVERIFY(dev);
    // CheckIn() is given a variable of its own, so that dev can still be compared below whatever
    // becomes of the argument.
    HidDevice *held = dev;
    f.HidCtl->CheckIn(held);
    QCOMPARE(f.CurrentDevice, dev); // a check-in leaves it pointing at the device

    rig.backend.unplug(path);
    runEventLoop();
    // The miss line bears the same name as the present line, although the device is already gone
    // when it is written.
    QCOMPARE(memoLines(f),
             (QStringList{QStringLiteral("Korvex present."), QStringLiteral("Korvex miss.")}));
    // The current device has left the list, so the pointer must not stay behind.
    QVERIFY(f.CurrentDevice == nullptr);

    // A device that comes back is announced again, even though it looks just like the one that
    // left.
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("Korvex"), QString()));
    runEventLoop();
    QCOMPARE(memoLines(f).size(), 3);
    QCOMPARE(memoLines(f).last(), QStringLiteral("Korvex present."));
}

void TestMainWindow::arrivalEmptiesCurrentDevice()
{
    Rig rig;
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("First"), QString()));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    HidDevice *dev = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).value;
    QVERIFY(dev);
    QCOMPARE(f.CurrentDevice, dev);
    // Another Korvex product, not the current device itself: its mere arrival is enough to empty
    // CurrentDevice.
    rig.backend.plug(korvexSetup(0x00F9, QStringLiteral("Second"), QString()));
    runEventLoop();
    QVERIFY(f.CurrentDevice == nullptr);
    QCOMPARE(memoLines(f).last(), QStringLiteral("Second present."));
    QVERIFY(dev->IsCheckedOut()); // the holder keeps its own reference
    f.HidCtl->CheckIn(dev);
}

void TestMainWindow::firstFoundHandedOut()
{
    Rig rig;
    // Two devices alike in all but the serial, so the serial shows which of them was handed out.
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("K"), QStringLiteral("one")));
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("K"), QStringLiteral("two")));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;

    HidDevice *first = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).value;
    QVERIFY(first);
    QCOMPARE(first->SerialNumber(), QStringLiteral("one"));
    // The first is still checked out, so the search passes over it and takes the next one.
    HidDevice *second = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).value;
    QVERIFY(second);
    QCOMPARE(second->SerialNumber(), QStringLiteral("two"));
    QCOMPARE(f.CurrentDevice, second);
    // Both taken: nothing more, and CurrentDevice stays as it was.
    QCOMPARE(f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).error.code(),
             korvex::ErrorCode::NoDevice);
    QCOMPARE(f.CurrentDevice, second);
    // Nothing with the second product ID is plugged in, and the search does not fall back to
    // another product by itself.
    QVERIFY(f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdB, 128).value == nullptr);

    // Once checked in, "one" is free and comes first again, although "two" was the last device
    // handed out.
    f.HidCtl->CheckIn(first);
    HidDevice *again = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).value;
    QVERIFY(again);
    QCOMPARE(again->SerialNumber(), QStringLiteral("one"));
    f.HidCtl->CheckIn(again);
    f.HidCtl->CheckIn(second);
}

void TestMainWindow::shortReportDeviceCheckedBackIn()
{
    Rig rig;
    // A 65-byte report holds 64 data bytes after the report ID, too few for the 128 asked for. It
    // is plugged in first so that the search meets it before the full one.
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("K"), QStringLiteral("short"), 65));
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("K"), QStringLiteral("full")));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    if (f.Panel1->DevListBox)
        f.Panel1->DevListBox->addItem(QStringLiteral("stale"));

    // The first device found has 65-byte reports: none is handed out, the second
    // device is not tried, and the first is free again.
    const korvex::Result<HidDevice *> shortOne = f.SelectHidDevice(kKorvexVendorId,
                                                                   kKorvexProductIdA, 128);
    QVERIFY(shortOne.value == nullptr);
    // The code differs from the NoDevice of an empty search, so a caller can tell a device that
    // was found but does not fit from none at all.
    QCOMPARE(shortOne.error.code(), korvex::ErrorCode::Unusable);
    QVERIFY(f.CurrentDevice == nullptr);
    HidDevice *shortDev = deviceWithSerial(f, QStringLiteral("short"));
    HidDevice *fullDev = deviceWithSerial(f, QStringLiteral("full"));
    QVERIFY(shortDev && fullDev);
    // The device that was turned down must not stay checked out, or it would be lost to the next
    // search. The selection with length 64 further down depends on it being free.
    QVERIFY(!shortDev->IsCheckedOut());
    QVERIFY(!fullDev->IsCheckedOut());
    if (f.Panel1->DevListBox)
        QCOMPARE(f.Panel1->DevListBox->count(), 0);

    // A length that only matches a different buffer size is handed out.
    HidDevice *dev = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 64).value;
    QCOMPARE(dev, shortDev);
    f.HidCtl->CheckIn(dev);
}

void TestMainWindow::shortReportFallsBackToSecondProduct()
{
    Rig rig;
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("K"), QStringLiteral("short"), 65));
    rig.backend.plug(korvexSetup(0x00F9, QStringLiteral("K"), QStringLiteral("f9")));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    HidDevice *dev = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).value;
    QVERIFY(dev == nullptr);
    // Trying the second product is up to the caller: each call searches for one product ID, and
    // the failure of the first does not stand in the way of this one.
    dev = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdB, 128).value;
    QVERIFY(dev);
    QCOMPARE(dev->SerialNumber(), QStringLiteral("f9"));
    QCOMPARE(f.CurrentDevice, dev);
    QVERIFY(!deviceWithSerial(f, QStringLiteral("short"))->IsCheckedOut());
    f.HidCtl->CheckIn(dev);
}

void TestMainWindow::scrollWidth_data()
{
    QTest::addColumn<QStringList>("before"); // lines added before the Clear
    QTest::addColumn<bool>("clear");
    QTest::addColumn<QStringList>("after"); // lines added after it

    // Clearly wider than "ab", so the rows below can show whether the order of the lines or a
    // Clear changes the measured width.
    const QString wide = QStringLiteral("Korvex Upgrade Device (Serial=KX00F8-0001) present.");
    QTest::newRow("nothing added") << QStringList() << false << QStringList();
    QTest::newRow("empty line") << QStringList{QString()} << false << QStringList();
    QTest::newRow("narrow then wide") << QStringList{"ab", wide} << false << QStringList();
    QTest::newRow("wide then narrow") << QStringList{wide, "ab"} << false << QStringList();
    QTest::newRow("cleared, none after") << QStringList{wide} << true << QStringList();
    QTest::newRow("cleared, narrow after") << QStringList{wide} << true << QStringList{"ab"};
    QTest::newRow("cleared, empty after") << QStringList{wide} << true << QStringList{QString()};
}

void TestMainWindow::scrollWidth()
{
    QFETCH(QStringList, before);
    QFETCH(bool, clear);
    QFETCH(QStringList, after);

    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    for (const QString &line : before)
        f.AddToHistory(line);
    // A click made from code works on a hidden button as long as it is enabled, so the real button
    // is used here.
    if (clear)
        f.ClearBtn->click();
    for (const QString &line : after)
        f.AddToHistory(line);

    // Clear starts the list and its width anew, so only the lines added after it count from then
    // on.
    const QStringList counted = clear ? after : before + after;
    const QFontMetrics metrics(f.HistoryListBox->font());
    // The width is that of the widest line plus 16 pixels. A single empty line therefore gives 0 +
    // 16 = 16, while a list without lines keeps 0.
    int expected = 0;
    for (const QString &line : counted)
        expected = std::max(expected, metrics.horizontalAdvance(line) + 16);
    QCOMPARE(f.HistoryListBox->ScrollWidth(), expected);
    QCOMPARE(historyLines(f), counted);
    // The last line is the current one. With no lines the sum is 0 - 1 = -1, which is Qt's value
    // for no current row.
    QCOMPARE(f.HistoryListBox->currentRow(), int(counted.size()) - 1);
    // The visible log keeps every line; Clear leaves it alone.
    QCOMPARE(memoLines(f), before + after);
}

void TestMainWindow::clearEmptiesListOnly()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    f.AddToHistory(QStringLiteral("one"));
    f.AddToHistory(QStringLiteral("two"));
    f.ClearBtnClick();
    QCOMPARE(f.HistoryListBox->count(), 0);
    QCOMPARE(f.HistoryListBox->ScrollWidth(), 0);
    QCOMPARE(memoLines(f), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    f.AddToHistory(QStringLiteral("x"));
    // The width is measured afresh from "x". Had Clear kept the old maximum, the wider lines from
    // before it would still show here.
    QCOMPARE(f.HistoryListBox->ScrollWidth(),
             QFontMetrics(f.HistoryListBox->font()).horizontalAdvance(QStringLiteral("x")) + 16);
}

void TestMainWindow::cancelKeepsEarlierChoice()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    // Cancelled before any choice: nothing at all changes.
    rig.openAnswers = {std::nullopt};
    f.Button1Click();
    QVERIFY(f.Edit2->text().isEmpty());
    QVERIFY(f.FlatButton3->isHidden());
    QVERIFY(f.Memo1->toPlainText().isEmpty());

    // Assigning the list replaces the script: the next dialog returns a file and the one after it
    // is cancelled.
    rig.openAnswers = {QStringLiteral("/fw/board.img"), std::nullopt};
    f.Button1Click();
    f.FlatButton3MouseLeave(); // flat pair back to rest, to see the cancel leaves it
    f.Button1Click();
    // Both dialogs before a successful choice start from nothing. The third, although it is
    // cancelled, starts from the file chosen just before it.
    QCOMPARE(rig.openCalls, (QStringList{QString(), QString(), QStringLiteral("/fw/board.img")}));
    QCOMPARE(f.Edit2->text(), QStringLiteral("/fw/board.img"));
    QCOMPARE(f.FileOpenDialog1FileName, QStringLiteral("/fw/board.img"));
    // Only the successful choice wrote a line; neither cancel did.
    QCOMPARE(memoLines(f), QStringList{QStringLiteral("Open File /fw/board.img")});
    // The pair is still as the leave handler left it. A successful choice would have shown the
    // other button, as choosingTwiceLogsTwice() checks.
    QVERIFY(f.FlatButton3->isHidden());
    QVERIFY(!f.FlatButton2->isHidden());
}

void TestMainWindow::choosingTwiceLogsTwice()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    // The same file twice: a repeated choice is not filtered out and is logged like any other.
    rig.openAnswers = {QStringLiteral("/fw/a.bit"), QStringLiteral("/fw/a.bit")};
    f.Button1->click();
    // A choice puts the highlighted button in place of the resting one.
    QVERIFY(f.FlatButton2->isHidden());
    QVERIFY(!f.FlatButton3->isHidden());
    f.Button1->click();
    QCOMPARE(memoLines(f), (QStringList{QStringLiteral("Open File /fw/a.bit"),
                                        QStringLiteral("Open File /fw/a.bit")}));
    QCOMPARE(historyLines(f), memoLines(f));
    QCOMPARE(rig.openCalls.last(), QStringLiteral("/fw/a.bit")); // starts with the choice
}

void TestMainWindow::titlebarFileButtonLogsItsOwnPrefix()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    rig.openAnswers = {QStringLiteral("/fw/x.img")};
    // This button and "Open File..." set the same file name and the same field; only the words in
    // front of the name in the log differ.
    f.FlatSpeedButton1->click();
    QCOMPARE(memoLines(f), QStringList{QStringLiteral("[File] /fw/x.img")});
    QCOMPARE(f.Edit2->text(), QStringLiteral("/fw/x.img"));
    QCOMPARE(f.FileOpenDialog1FileName, QStringLiteral("/fw/x.img"));
}

// A file name may hold a line break: it stays one log line, and the choice
// itself keeps the name as it is.
void TestMainWindow::controlCharactersInNameLoggedEscaped()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    // Holds a line break followed by text that looks like a log line of its own, and further
    // control characters. The dot after \x1b also ends the hex escape in the source, which takes
    // in as many hex digits as follow.
    const QString name = QStringLiteral("/fw/a\nERROR: forged\r\t\x1b.img");
    // One answer for each of the two ways to choose a file, so that both are seen to escape the
    // name.
    rig.openAnswers = {name, name};
    f.Button1Click();
    f.FlatSpeedButton1Click();
    // What the log should show: short forms for newline, return and tab, and two upper-case hex
    // digits for the other one. The doubled backslashes are single ones in the text.
    const QString shown = QStringLiteral("/fw/a\\nERROR: forged\\r\\t\\x1B.img");
    QCOMPARE(memoLines(f), (QStringList{QStringLiteral("Open File ") + shown,
                                        QStringLiteral("[File] ") + shown}));
    QCOMPARE(historyLines(f), memoLines(f));
    QCOMPARE(f.Edit2->text(), name);
    QCOMPARE(f.FileOpenDialog1FileName, name);
}

// What a device says may hold direction overrides and invisible characters:
// its present and miss lines show them escaped, so that two serials cannot
// look alike or show reordered.
void TestMainWindow::deviceStringsLoggedEscaped()
{
    Rig rig;
    rig.create();
    runEventLoop();
    const QString serial = QString::fromUtf16(u"SN\u202E4321");
    const QString path = rig.backend.plug(
        korvexSetup(0x00F8, QString::fromUtf16(u"Kor\u200Bvex\u2066"), serial));
    // The device has to be scanned while it is there. Without this pass the first scan could come
    // after the unplug and find no device, leaving neither line.
    runEventLoop();
    rig.backend.unplug(path);
    runEventLoop();
    const QString shown = QStringLiteral("Kor\\u200Bvex\\u2066 (Serial=SN\\u202E4321)");
    QCOMPARE(memoLines(*rig.form),
             (QStringList{shown + QStringLiteral(" present."), shown + QStringLiteral(" miss.")}));
    QCOMPARE(historyLines(*rig.form), memoLines(*rig.form));
}

void TestMainWindow::loadButtonsSwapOnHover()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    // Both buttons start hidden, so the resting one is shown first to have something to point at.
    f.FlatButton2->show();
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // The events are sent straight to the buttons. The window is not on the screen here, so no
    // pointer could enter or leave them.
    QCoreApplication::sendEvent(f.FlatButton2, &enter);
    QVERIFY(f.FlatButton2->isHidden());
    QVERIFY(!f.FlatButton3->isHidden());
    QEvent leave(QEvent::Leave);
    // The leave goes to the other button, since after the swap that one lies under the pointer.
    QCoreApplication::sendEvent(f.FlatButton3, &leave);
    QVERIFY(!f.FlatButton2->isHidden());
    QVERIFY(f.FlatButton3->isHidden());
}

void TestMainWindow::secondActivationBuildsNothing()
{
    Rig rig;
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("K"), QString()));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    int offered = 0;
    // Put in place after the first scan, so the count starts at zero and takes in only scans that
    // activation might cause.
    f.HidCtl->OnEnumerate = [&](HidDevice &d, int idx) {
        ++offered;
        return f.HidCtlEnumerate(d, idx);
    };

    f.FormActivate();
    QVERIFY(f.Panel1->Edits[0] != nullptr);
    // A copy of the grid's pointers. If the second activation built new fields, the pointers would
    // differ even when their number stayed the same.
    const auto grid = f.Panel1->Edits;
    const int edits = int(f.findChildren<QLineEdit *>().size());
    f.FormActivate();
    QVERIFY(f.Panel1->Edits == grid);
    QCOMPARE(int(f.findChildren<QLineEdit *>().size()), edits);
    // Rebinding the same device-change handler starts no scan.
    runEventLoop();
    QCOMPARE(offered, 0);
    QCOMPARE(memoLines(f).size(), 1);
}

void TestMainWindow::popupMenuItems()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    QStringList texts;
    // A separator has no text of its own, so it is written as "-" to keep its place in the
    // comparison.
    for (QAction *a : f.PopupMenu1->actions())
        texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(texts, (QStringList{"Save", "Select All", "Copy", "-", "Clear Log"}));
    QVERIFY(f.pnlRecord->memoLog);
    QCOMPARE(f.pnlRecord->memoLog->contextMenuPolicy(), Qt::CustomContextMenu);

    f.pnlRecord->memoLog->setPlainText(QStringLiteral("abc"));
    f.menuSelectAll->trigger();
    QCOMPARE(f.pnlRecord->memoLog->textCursor().selectedText(), QStringLiteral("abc"));
    // Emptied first, so that text left on the clipboard from elsewhere cannot pass for the copy.
    QGuiApplication::clipboard()->clear();
    f.menuCopyLog->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("abc"));
    f.menuClearLog->trigger();
    QVERIFY(f.pnlRecord->memoLog->toPlainText().isEmpty());
}

void TestMainWindow::saveLogWritesCrLfAndOverwrites()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    {
        // The inner block closes the file before the window writes to it, which also flushes what
        // was written.
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(4096, 'z')); // longer than what is saved
    }
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    QVERIFY(f.pnlRecord->memoLog);
    f.pnlRecord->memoLog->setPlainText(QStringLiteral("first\nsecond\n\nlast "));
    rig.saveLogAnswer = path;
    f.menuSaveLog->trigger();
    // Each break becomes CR LF, the empty line and the blank at the end stay, and nothing is added
    // after the last line. Any z left over would mean the old contents were not cut off.
    QCOMPARE(readAll(path), QByteArray("first\r\nsecond\r\n\r\nlast "));
    QVERIFY(rig.errorReports.isEmpty());
    QCOMPARE(f.pnlRecord->memoLog->toPlainText(), QStringLiteral("first\nsecond\n\nlast "));
}

void TestMainWindow::saveLogCancelledWritesNothing()
{
    QTemporaryDir dir;
    Rig rig;
    rig.create();
    QVERIFY(rig.form->pnlRecord->memoLog);
    rig.form->pnlRecord->memoLog->setPlainText(QStringLiteral("x"));
    rig.saveLogAnswer = std::nullopt;
    rig.form->menuSaveLogClick();
    // The folder is still empty, so not even a temporary file was begun.
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QVERIFY(rig.errorReports.isEmpty());
}

void TestMainWindow::saveLogFailureReported()
{
    QTemporaryDir dir;
    // The folder in this path is never made, so the file cannot be created whatever rights the
    // user has, root included.
    const QString path = dir.filePath(QStringLiteral("missing/log.txt"));
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    QVERIFY(f.pnlRecord->memoLog);
    f.pnlRecord->memoLog->setPlainText(QStringLiteral("keep me"));
    rig.saveLogAnswer = path;
    f.menuSaveLogClick();
    QCOMPARE(rig.errorReports.size(), 1);
    QVERIFY2(rig.errorReports.front().contains(path), qPrintable(rig.errorReports.front()));
    QVERIFY(!QFile::exists(path));
    // Nothing at all may appear in the folder: neither the folder named in the path nor a
    // temporary file.
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QCOMPARE(f.pnlRecord->memoLog->toPlainText(), QStringLiteral("keep me"));
    // The window goes on working.
    f.AddToHistory(QStringLiteral("still here"));
    QCOMPARE(memoLines(f), QStringList{QStringLiteral("still here")});
}

// In a folder the user can write, the save goes to a new file that replaces
// the old one: a failed save never leaves half a log behind.
void TestMainWindow::saveLogReplacesFileWhereItCan()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    const ino_t before = inodeOf(path);
    QVERIFY(before != 0);
    QVERIFY(saveLogThroughWindow(path));
    // The new file is made while the old one still exists, so the two cannot share an inode
    // number.
    QVERIFY(inodeOf(path) != before);
}

// A folder the user cannot write, holding a file the user can: the file is
// written in place. Root writes anywhere, so as root the save runs in a child
// of this test that has dropped to an unprivileged user.
void TestMainWindow::saveLogInFolderUserCannotWrite()
{
    // Set only in the child run, which does the save and leaves the checks on the file to the
    // parent. In the drop below, the groups and the group go before the user: once setuid has
    // given up root, the process may no longer change them.
    const QByteArray childTarget = qgetenv(kSaveTargetVariable);
    if (!childTarget.isEmpty()) {
        // The child starts as root and drops here, once it runs: as nobody it
        // could not start a test binary in a folder closed to others (a
        // checkout under /root).
        if (::geteuid() == 0
            && (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedGid) != 0
                || ::setuid(kUnprivilegedUid) != 0))
            ::_exit(kCannotDropPrivileges);
        // As root the folder would be writable after all, and the save would not be the case this
        // test is about.
        QVERIFY(::geteuid() != 0);
        QVERIFY(saveLogThroughWindow(QString::fromLocal8Bit(childTarget)));
        return;
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        // Longer than the 10 bytes of "saved\r\nlog", so a file written in place without being cut
        // off would still end in z.
        old.write(QByteArray(100, 'z'));
    }
    const ino_t before = inodeOf(path);
    const bool root = ::geteuid() == 0;
    if (root) {
        // The file must belong to the user the child becomes, so that the file can be written
        // while its folder cannot.
        QVERIFY(::chown(QFile::encodeName(path).constData(), kUnprivilegedUid, kUnprivilegedGid)
                == 0);
        // Others may enter the folder but not write it.
        QVERIFY(QFile::setPermissions(
            dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                            | QFileDevice::ReadOther | QFileDevice::ExeOther));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kSaveTargetVariable), path);
        // Root's own home may be closed to the unprivileged user, so the child is given a folder
        // that it can enter and read.
        env.insert(QStringLiteral("HOME"), dir.path());
        child.setProcessEnvironment(env);
        // Error output joins standard output, so the message for a failed child below holds all it
        // printed.
        child.setProcessChannelMode(QProcess::MergedChannels);
        // Runs this same program again, limited to this one test. The variable in its environment
        // leads it into the branch at the top.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("saveLogInFolderUserCannotWrite")});
        QVERIFY2(child.waitForFinished(60000), qPrintable(child.errorString()));
        // Being unable to change the user says nothing about saving, so the test is skipped and
        // not failed.
        if (child.exitCode() == kCannotDropPrivileges)
            QSKIP("cannot switch to an unprivileged user here");
        // A crash has to be asked for separately, because the exit code means something only after
        // a normal end.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAllStandardOutput().constData());
    } else {
        // The ordinary case: the test takes the right to write away from its own folder and saves
        // in this process.
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        QVERIFY(saveLogThroughWindow(path));
        // The right to write comes back so that the temporary folder can delete its contents when
        // it goes out of scope.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ExeOwner);
    }
    QCOMPARE(readAll(path), QByteArray("saved\r\nlog"));
    QCOMPARE(inodeOf(path), before); // written in place
    // No temporary file was left beside the log.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
             QStringList{QStringLiteral("log.txt")});
}

void TestMainWindow::buttonEnabled()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    // These follow the idle state, the reverse of btnStop: when one side is enabled the other is
    // not.
    const QList<QToolButton *> idleOnly{f.btnProgram,    f.btnProgramFlash, f.SaveBtn,
                                        f.btnReadStatus, f.btnI2cRead,      f.btnProgramMain};
    f.ButtonEnabled(false);
    QVERIFY(f.btnStop->isEnabled());
    for (QToolButton *b : idleOnly)
        QVERIFY2(!b->isEnabled(), qPrintable(b->objectName()));
    // The two buttons of the visible window are outside this switch. "Download" is blocked
    // separately, by BeginDownload() and EndDownload().
    QVERIFY(f.btnOpenFile->isEnabled());
    QVERIFY(f.Button1->isEnabled());

    f.btnOpenFile->setEnabled(false); // not part of the busy set either way
    f.ButtonEnabled(true);
    QVERIFY(!f.btnStop->isEnabled());
    for (QToolButton *b : idleOnly)
        QVERIFY2(b->isEnabled(), qPrintable(b->objectName()));
    QVERIFY(!f.btnOpenFile->isEnabled());
    QVERIFY(f.Button1->isEnabled());
}

void TestMainWindow::stopAndClose()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    QVERIFY(!f.Channel().stopRequested());
    // Stop starts out disabled, and a click on a disabled button does nothing, so it is enabled by
    // hand here.
    f.btnStop->setEnabled(true);
    f.btnStop->click();
    QVERIFY(f.Channel().stopRequested());

    // Clears the request left by the button, so that the one seen after the close must come from
    // the close itself.
    f.Channel().clearStop();
    f.show();
    QVERIFY(f.close());
    // Closing asks for a stop as the button does, so a running procedure ends, and also marks the
    // channel as closing, which the button is not shown to do.
    QVERIFY(f.Channel().stopRequested());
    QVERIFY(f.Channel().closing());
}

void TestMainWindow::readErrorLine_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("hex");
    QTest::newRow("EIO") << 5u << "5";
    // The number is shown in upper-case hex without leading zeros: 31 is 1F, and 5 stays a single
    // digit.
    QTest::newRow("EMLINK") << 31u << "1F";
    QTest::newRow("ENODEV") << 19u << "13";
}

void TestMainWindow::readErrorLine()
{
    QFETCH(uint, code);
    QFETCH(QString, hex);
    Rig rig;
    rig.backend.plug(korvexSetup(0x00F8, QStringLiteral("K"), QString()));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    // Removes the device's present line, so the error is the only line left to compare.
    f.Memo1->clear();
    HidDevice *dev = f.HidCtl->Devices().front();
    f.HidCtlDeviceDataError(*dev, code);
    // The expected words come from the same function as the window's, so the test does not depend
    // on the system's language or wording.
    const QString text = systemErrorText(code);
    QVERIFY(!text.isEmpty());
    QCOMPARE(memoLines(f), QStringList{QStringLiteral("READ ERROR: ") + text + " (" + hex + ")"});
}

void TestMainWindow::progressBarsClamp()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    for (ProgressBarId id : {ProgressBarId::Main, ProgressBarId::Flat}) {
        QProgressBar *bar = id == ProgressBarId::Main ? f.ProgressBar1 : f.FlatProgressBar1;
        f.SetProgressMax(id, 1000);
        f.SetProgressPosition(id, 0);
        f.StepProgress(id, 512);
        QCOMPARE(f.ProgressPosition(id), 512);
        QCOMPARE(bar->value(), 512);
        // 512 + 512 is 1024, more than the maximum of 1000, so the position stops at 1000 and does
        // not refuse the step or wrap round.
        f.StepProgress(id, 512);
        QCOMPARE(f.ProgressPosition(id), 1000); // held at the maximum
        QCOMPARE(bar->value(), 1000);
        f.SetProgressPosition(id, 5000);
        QCOMPARE(f.ProgressPosition(id), 1000);
        f.SetProgressMax(id, 300); // a lower maximum pulls the position
        QCOMPARE(f.ProgressPosition(id), 300);
        QCOMPARE(bar->value(), 300);
        // A maximum of 0 is where a progress bar needs care: Qt draws one whose minimum and
        // maximum are both 0 as busy. The logical maximum is therefore 0 while the widget keeps a
        // real range.
        f.SetProgressMax(id, 0);
        QCOMPARE(f.ProgressMax(id), 0);
        QCOMPARE(f.ProgressPosition(id), 0);
        QVERIFY(bar->maximum() > bar->minimum()); // an empty bar, not a busy one
        QCOMPARE(bar->value(), bar->minimum());
        f.SetProgressMax(id, 2000000000);
        f.SetProgressPosition(id, 1999999999);
        // The plain sum would be 3999999999, which does not fit in a signed 32-bit integer (at
        // most 2147483647). The position must still end at the maximum.
        f.StepProgress(id, 2000000000); // no overflow
        QCOMPARE(f.ProgressPosition(id), 2000000000);
    }
}

void TestMainWindow::downloadFrame()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    // A line from before, to show that starting a download clears the visible log while the
    // history keeps it.
    f.AddToHistory(QStringLiteral("earlier"));
    f.FlatButton3->show();
    f.BeginDownload();
    QVERIFY(!f.btnOpenFile->isEnabled());
    QVERIFY(f.FlatButton2->isHidden());
    QVERIFY(f.FlatButton3->isHidden());
    QVERIFY(f.Memo1->toPlainText().isEmpty());
    QCOMPARE(historyLines(f), QStringList{QStringLiteral("earlier")});
    // Disabled by hand, so that the checks below show EndDownload() enabling the pair again as
    // well as putting it back to rest.
    f.FlatButton2->setEnabled(false);
    f.FlatButton3->setEnabled(false);
    f.EndDownload();
    QVERIFY(f.btnOpenFile->isEnabled());
    QVERIFY(!f.FlatButton2->isHidden());
    QVERIFY(f.FlatButton3->isHidden());
    QVERIFY(f.FlatButton2->isEnabled());
    QVERIFY(f.FlatButton3->isEnabled());

    // The two flags belong to the main and flash buttons in this order and are set independently
    // of each other.
    f.SetProgramButtons(true, false);
    QVERIFY(f.btnProgramMain->isEnabled());
    QVERIFY(!f.btnProgramFlash->isEnabled());
    f.SetFileName(QStringLiteral("/fw/b.bit"));
    QCOMPARE(f.edtFileName->text(), QStringLiteral("/fw/b.bit"));
    QCOMPARE(f.FileName(), QStringLiteral("/fw/b.bit"));
    f.ckboxDebugMode->setChecked(true);
    QVERIFY(f.DebugMode());
    f.SetLoadButtonsVisible(false);
    QVERIFY(f.FlatButton2->isHidden() && f.FlatButton3->isHidden());
    f.SetLoadButtonsVisible(true);
    QVERIFY(!f.FlatButton2->isHidden() && !f.FlatButton3->isHidden());
    // The blink while an acknowledgement is awaited: hidden for one step in
    // every three, both shown when the wait ends.
    const bool shownAfterStep[] = {false, true, true, false, true, true, false};
    // Steps 0, 3 and 6 hide the pair. Seven steps are enough to see the pattern begin a third
    // time, and they end on a hidden one.
    for (int step = 0; step < int(std::size(shownAfterStep)); ++step) {
        f.AckWaitStep(step);
        QCOMPARE(!f.FlatButton2->isHidden(), shownAfterStep[step]);
        QCOMPARE(!f.FlatButton3->isHidden(), shownAfterStep[step]);
    }
    // The last step left both buttons hidden, so it takes the end of the wait to bring them back.
    f.AckWaitEnded();
    QVERIFY(!f.FlatButton2->isHidden() && !f.FlatButton3->isHidden());
    if (f.Panel1->ReportID) {
        f.SetReportIdText(QStringLiteral("00"));
        QCOMPARE(f.Panel1->ReportID->text(), QStringLiteral("00"));
    }
}

void TestMainWindow::downloadWithoutDeviceLogsNotFound()
{
    QTemporaryDir dir;
    const QString img = dir.filePath(QStringLiteral("board.img"));
    {
        // The image is the two letters and 1000 zero bytes, 1002 bytes in all, the figure expected
        // as the total bar's maximum below.
        QFile file(img);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("CY") + QByteArray(1000, '\0'));
    }
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    rig.openAnswers = {img};
    f.Button1Click();
    QCOMPARE(f.HistoryListBox->count(), 1);

    // Enter on the focused "Download" runs it: the visible log is cleared, the
    // part1 transfer finds no device.
    f.btnOpenFile->setFocus();
    QTest::keyClick(f.btnOpenFile, Qt::Key_Return);
    QCOMPARE(memoLines(f), QStringList{QStringLiteral("ERROR: Not found device ")});
    // The history holds the "Open File" line and the error, while the visible log was cleared in
    // between and has only the error.
    QCOMPARE(f.HistoryListBox->count(), 2);
    // There is no board.bit in the folder, so the total is the 1002 bytes of the image alone. With
    // both files present it is their sum, as downloadThroughWindow() shows.
    QCOMPARE(f.ProgressMax(ProgressBarId::Flat), 1002);
    // The service field ends up with the .bit name beside the chosen image, although no such file
    // exists here.
    QCOMPARE(f.edtFileName->text(), dir.filePath(QStringLiteral("board.bit")));
    QVERIFY(f.btnOpenFile->isEnabled());
    QVERIFY(!f.FlatButton2->isHidden());
    QVERIFY(f.FlatButton3->isHidden());
    QVERIFY(rig.errorReports.isEmpty());

    // The highlighted load button starts the same download.
    f.FlatButton3->show();
    // The button has to be shown again first, because the end of the last download hid it.
    f.FlatButton3->click();
    QCOMPARE(memoLines(f), QStringList{QStringLiteral("ERROR: Not found device ")});
    QCOMPARE(f.HistoryListBox->count(), 3);
}

void TestMainWindow::saveFlashCancelledDoesNothing()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    rig.saveFlashAnswer = std::nullopt;
    f.SaveBtn->click();
    QVERIFY(rig.errorReports.isEmpty());
    QVERIFY(f.Memo1->toPlainText().isEmpty());
    // A cancel comes back before the busy state begins or after it is undone: Stop is disabled and
    // Save enabled, just as at the start.
    QVERIFY(!f.btnStop->isEnabled());
    QVERIFY(f.SaveBtn->isEnabled());
}

// A device that answers every read-back request without data: Save ends,
// writes no file and says why, instead of asking until Stop.
void TestMainWindow::saveFlashOfADeviceThatSendsNoDataEnds()
{
    QTemporaryDir dir;
    const QString chosen = dir.filePath(QStringLiteral("board.bit"));
    QFile file(chosen);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The length is given because the second byte is zero, where a plain string would end.
    file.write("\xFF\x00", 2);
    file.close();
    Rig rig;
    FakeKorvexDevice device(rig.backend); // goes before the rig's backend
    // Zero bytes for each read-back request: the device does answer, so waiting for an answer does
    // not by itself end the procedure.
    device.model().setReadBackCount(0);
    device.plug();
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    f.edtFileName->setText(chosen);
    const QString target = dir.filePath(QStringLiteral("flash.txt"));
    rig.saveFlashAnswer = target;
    // The save runs to its end inside this click, so its result can be checked straight away. If
    // it kept asking, the test would never get past this line.
    f.SaveBtn->click();
    QVERIFY(!QFile::exists(target));
    QCOMPARE(rig.errorReports.size(), 1);
    QVERIFY2(rig.errorReports.front().contains(QStringLiteral("Nothing was saved")),
             qPrintable(rig.errorReports.front()));
    QVERIFY(f.SaveBtn->isEnabled());
    QVERIFY(!f.btnStop->isEnabled());
}

void TestMainWindow::downloadFileErrorReported()
{
    // An image that exists but cannot be read: the error report shows the file
    // and the reason, nothing escapes the handler, the window is idle again.
    QTemporaryDir dir;
    const QString img = dir.filePath(QStringLiteral("board.img"));
    // A link to a file that opens but fails to read works for root too, whom permission bits would
    // not stop.
    QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), img)); // reading fails with EIO
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    rig.openAnswers = {img};
    f.Button1Click();
    f.btnOpenFile->click();
    // One report for the one failure, and it must name the path that was chosen, not the target of
    // the link.
    QCOMPARE(rig.errorReports.size(), 1);
    QVERIFY2(rig.errorReports.front().contains(img), qPrintable(rig.errorReports.front()));
    QVERIFY(f.btnOpenFile->isEnabled());
    QVERIFY(!f.FlatButton2->isHidden());
    QVERIFY(f.FlatButton3->isHidden());
    f.AddToHistory(QStringLiteral("usable"));
    QCOMPARE(memoLines(f).last(), QStringLiteral("usable"));
}

void TestMainWindow::downloadThroughWindow()
{
    // Both images to a simulated device, started from the window: the log, the
    // two bars, the load buttons and the service buttons all go through it.
    QTemporaryDir dir;
    QByteArray image = QByteArray("CY");
    // 2 + 2998 makes 3000 bytes. Only the low eight bits of each product are kept, and the other
    // file uses another factor, so the two parts cannot be mistaken for each other.
    for (int i = 0; i < 2998; ++i)
        image.append(char(i * 7));
    // Again an explicit length because of the zero byte. With the 1998 bytes below the file has
    // 2000, and both files together 5000.
    QByteArray bitstream = QByteArray("\xFF\x00", 2);
    for (int i = 0; i < 1998; ++i)
        bitstream.append(char(i * 3));
    for (const auto &[name, bytes] : {std::pair{QStringLiteral("board.img"), image},
                                      std::pair{QStringLiteral("board.bit"), bitstream}}) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    Rig rig;
    FakeKorvexDevice device(rig.backend); // goes before the rig's backend
    device.plug();
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    bool loadButtonsShownMeanwhile = false;
    // Runs whenever the pump dispatches, and so looks at the window in the middle of the download,
    // which the test cannot do after the call returns.
    rig.pump.onDispatch = [&](uint64_t) {
        if (!f.FlatButton2->isHidden() && !f.FlatButton3->isHidden())
            loadButtonsShownMeanwhile = true;
    };
    // Choosing the .bit is enough: the .img beside it is found and sent as well, and as the first
    // part.
    rig.openAnswers = {dir.filePath(QStringLiteral("board.bit"))};
    f.Button1Click();
    f.btnOpenFileClick();
    // The hook refers to local variables that go out of scope before rig does, so it must not be
    // left for the window's own shutdown to call.
    rig.pump.onDispatch = nullptr;

    // Part 1 is erased, sent and confirmed before part 2 is begun. The "Open File" line is absent
    // because the download clears the visible log.
    QCOMPARE(memoLines(f),
             (QStringList{"Erase part1 ...", "Download part1 ...", "Upgrade part1 ok. ",
                          "Erase part2 ... ", "Download part2 ...", "Loading part2 ... ",
                          "Upgrade part2 ok. "}));
    const std::vector<uint8_t> part1(image.begin(), image.end());
    const std::vector<uint8_t> part2(bitstream.begin(), bitstream.end());
    QCOMPARE(device.model().flash(FlashPart::Part1), part1);
    QCOMPARE(device.model().flash(FlashPart::Part2), part2);
    // This bar runs over the whole download, 3000 + 2000 bytes. The main bar below is started
    // again for each part and so ends at the 2000 of the second.
    QCOMPARE(f.ProgressMax(ProgressBarId::Flat), 5000);
    QCOMPARE(f.ProgressPosition(ProgressBarId::Flat), 5000);
    QCOMPARE(f.FlatProgressBar1->value(), 5000);
    QCOMPARE(f.ProgressMax(ProgressBarId::Main), 2000);
    QCOMPARE(f.ProgressPosition(ProgressBarId::Main), 2000);
    QVERIFY(loadButtonsShownMeanwhile); // each acknowledged wait shows the pair
    QVERIFY(f.btnOpenFile->isEnabled());
    QVERIFY(!f.FlatButton2->isHidden());
    QVERIFY(f.FlatButton3->isHidden());
    QVERIFY(!f.btnStop->isEnabled());
    // After a run the two program buttons are enabled, unlike in a newly opened window.
    QVERIFY(f.btnProgramMain->isEnabled());
    QVERIFY(f.btnProgramFlash->isEnabled());
    QCOMPARE(f.edtFileName->text(), dir.filePath(QStringLiteral("board.bit")));
    QVERIFY(rig.errorReports.isEmpty());
    // Every check-out made on the way was given back.
    for (HidDevice *dev : f.HidCtl->Devices())
        QVERIFY(!dev->IsCheckedOut());
}

// The backend finds another device at the listed one's node: the window's
// check-out fails, says so and sends nothing; the transfer then finds no device.
void TestMainWindow::downloadToAChangedNodeSendsNothing()
{
    QTemporaryDir dir;
    const QString img = dir.filePath(QStringLiteral("board.img"));
    {
        QFile file(img);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("CY") + QByteArray(1000, '\0'));
    }
    // Built by hand instead of with Rig, because the window must sit on the wrapper while the pump
    // and the plugging use the fake backend beneath it. The window is made last and so goes first.
    FakeClock clock;
    FakeHidBackend backend{&clock};
    // No paths are named, so every attempt to open a listed device is refused.
    ChangedNodes changed(backend);
    FakePump pump{clock, &backend};
    const QString path = backend.plug(
        korvexSetup(kKorvexProductIdA, QStringLiteral("A"), QStringLiteral("S1")));
    TMainForm f(changed, clock, pump);
    f.dialogs.openFirmware = [&](const QString &) -> std::optional<QString> { return img; };
    runEventLoop();
    f.Button1Click();
    f.btnOpenFileClick();
    // The first line comes from the failed check-out and the second from the transfer that was
    // left without a device.
    QCOMPARE(memoLines(f), (QStringList{QStringLiteral("Device changed, nothing sent."),
                                        QStringLiteral("ERROR: Not found device ")}));
    QVERIFY(backend.written(path).empty());
}

// The 00F8 unit's node holds another device now: the procedure ends there
// and sends nothing to the 00F9 unit that is listed too.
void TestMainWindow::changedNodeEndsTheProcedure()
{
    QTemporaryDir dir;
    const QString img = dir.filePath(QStringLiteral("board.img"));
    const QString bit = dir.filePath(QStringLiteral("board.bit"));
    // Both images exist, so it is not for want of a file that the second part goes unsent.
    for (const auto &[name, head] :
         {std::pair{img, QByteArray("CY")}, std::pair{bit, QByteArray("\xFF\x00", 2)}}) {
        QFile file(name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(head + QByteArray(1000, '\0'));
    }
    FakeClock clock;
    FakeHidBackend backend{&clock};
    FakePump pump{clock, &backend};
    const QString f8 = backend.plug(
        korvexSetup(kKorvexProductIdA, QStringLiteral("A"), QStringLiteral("S1")));
    // A complete simulated unit, ready to answer. If the procedure did move on to it, the data
    // would arrive and show in written().
    FakeKorvexDevice f9(backend, kKorvexProductIdB);
    f9.plug();
    // Only the first unit's node counts as changed, so the second could be opened without trouble.
    ChangedNodes changed(backend, {f8});
    TMainForm f(changed, clock, pump);
    runEventLoop();
    f.edtFileName->setText(img);
    f.btnProgramMainClick();
    // The first two lines announce the two units. This button does not clear the log, while
    // "Download" further down does, so there the whole log is compared.
    QCOMPARE(memoLines(f).mid(2), (QStringList{QStringLiteral("Device changed, nothing sent."),
                                               QStringLiteral("ERROR: Not found device ")}));
    QVERIFY(f9.written().empty());
    QVERIFY(backend.written(f8).empty());

    // "Download" too: part1 ends there, and part2 goes to no other device.
    f.dialogs.openFirmware = [&](const QString &) -> std::optional<QString> { return img; };
    f.Button1Click();
    f.btnOpenFileClick();
    QCOMPARE(memoLines(f), (QStringList{QStringLiteral("Device changed, nothing sent."),
                                        QStringLiteral("ERROR: Not found device ")}));
    QVERIFY(f9.written().empty());
    QVERIFY(backend.written(f8).empty());
}

// Closing the window while Read Status still holds its device (no answer yet):
// the device is handed back while the controller is still there, and the
// controller is the last to go.
void TestMainWindow::closeWhileStatusAnswerPending()
{
    FakeClock clock;
    FakeHidBackend backend{&clock};
    HandleCountingBackend counting(backend);
    FakePump pump{clock, &backend};
    backend.plug(korvexSetup(kKorvexProductIdA, QStringLiteral("Silent"), QStringLiteral("S1")));
    // Held by pointer so that the test can destroy the window at a chosen moment while the
    // backends still live.
    auto form = std::make_unique<TMainForm>(counting, clock, pump);
    runEventLoop();
    form->btnReadStatus->click();
    // The request was written. This device never answers, so the procedure is left waiting with
    // the device in its hands.
    QVERIFY(memoLines(*form).last().startsWith(QStringLiteral("W ")));
    QVERIFY(counting.openHandles() > 0); // still checked out, waiting for the answer
    form->show();
    QVERIFY(form->close());
    // The window is gone from here on, but the counting backend is not, so its figures can be read
    // afterwards.
    form.reset();
    QCOMPARE(counting.openAtHandlerRemoval(), 0);
    QCOMPARE(counting.openHandles(), 0);
}

// Every control of the two panels is found under its own name from the window.
void TestMainWindow::panelControlsFoundByName()
{
    Rig rig;
    rig.create();
    TMainForm &f = *rig.form;
    // The lookup by type and name must lead to the very object that the member points to, not
    // merely to one with the same name.
    QCOMPARE(f.findChild<RawConsolePanel *>(QStringLiteral("Panel1")), f.Panel1);
    QCOMPARE(f.findChild<CardRecordPanel *>(QStringLiteral("pnlRecord")), f.pnlRecord);
    const char *console[] = {"DevListBox", "InfoBtn",  "ReadBtn", "WriteBtn",
                             "Label1",     "ReportID", "Edit1"};
    for (const char *name : console) {
        // The parent is checked too, so a control of that name elsewhere in the window would not
        // do.
        QWidget *w = f.findChild<QWidget *>(QString::fromLatin1(name));
        QVERIFY2(w && w->parentWidget() == f.Panel1, name);
    }
    QStringList record{"Image1",    "lbTitle", "lbProductName", "Label2",
                       "btnModify", "btnRead", "memoLog"};
    // Nine columns with rows 1 to 4 add 36 names, such as "lbIndex1" and "edtBits4", to the seven
    // above.
    for (const char *column : {"lbIndex", "cmbCardType", "lbDesc", "edtStartBit", "edtBits",
                               "edtEndChar", "cmbOutputStyle", "cmbEndCharType", "cmbReverseType"})
        for (int n = 1; n <= 4; ++n)
            record << QString::fromLatin1(column) + QString::number(n);
    for (const QString &name : record) {
        QWidget *w = f.findChild<QWidget *>(name);
        QVERIFY2(w && w->parentWidget() == f.pnlRecord, qPrintable(name));
    }
    // The row references are linked when the window is created.
    QCOMPARE(f.pnlRecord->edtStartBit[3], f.findChild<QLineEdit *>(QStringLiteral("edtStartBit3")));
}

// The panels log into the window's log, act on its current device, bind its
// ShowRead and report through its error report; the window's handler names
// reach them.
void TestMainWindow::panelsWorkThroughWindow()
{
    Rig rig;
    const QString path = rig.backend.plug(
        korvexSetup(0x00F8, QStringLiteral("K"), QStringLiteral("k")));
    rig.create();
    runEventLoop();
    TMainForm &f = *rig.form;
    // Activation builds the grid of byte fields that is used below; before it there is no Edits[0]
    // to fill.
    f.FormActivate();
    // Makes the device the current one, which is the device the panels then write to and read
    // from.
    HidDevice *dev = f.SelectHidDevice(kKorvexVendorId, kKorvexProductIdA, 128).value;
    QVERIFY(dev);

    f.Panel1->ReportID->setText(QStringLiteral("0"));
    // Lower-case input is accepted and logged as A5. The next field is left untouched and goes out
    // as 00.
    f.Panel1->Edits[0]->setText(QStringLiteral("a5"));
    f.WriteBtnClick();
    QVERIFY(memoLines(f).last().startsWith(QStringLiteral("W 00  A5 00 ")));
    QCOMPARE(historyLines(f), memoLines(f));
    QCOMPARE(rig.backend.written(path).size(), size_t(1));

    f.ckboxDebugMode->setChecked(true);
    // Takes away any handler first, so that the one found after the click must have been bound by
    // it.
    dev->SetOnData({});
    // setChecked() changes the state without a click, so the click handler is called separately on
    // the next line.
    f.Panel1->ReadBtn->setChecked(true);
    f.ReadBtnClick();
    QVERIFY(dev->HasOnData());
    rig.backend.inject(path, FakeReply{std::vector<uint8_t>(128, 0x3C), 0});
    QVERIFY(rig.backend.settle());
    // The report reaches the log through the event loop, so the check is repeated until the line
    // appears or the time runs out.
    QTRY_VERIFY(memoLines(f).last().startsWith(QStringLiteral("R  00 3C 3C")));

    // Rows are counted from 1, as in the names: edtBits[1] is the first row's field.
    f.pnlRecord->EnableRecord(1, true);
    f.pnlRecord->edtBits[1]->setText(QStringLiteral("1x"));
    // With nothing selected, the 2 typed next is added to "1x" and does not replace it, so the
    // field holds no number and exactly one error is reported.
    f.pnlRecord->edtBits[1]->deselect();
    QTest::keyClick(f.pnlRecord->edtBits[1], Qt::Key_2);
    QCOMPARE(rig.errorReports.size(), 1);
    // The letter is not handed back as it came: a carriage return takes its place.
    QCOMPARE(f.FilterNumberKey(f.pnlRecord->edtBits[1], QChar(u'a'), 1, 64), QChar(u'\r'));

    f.btnReadClick(); // nothing listed: the current device is let go
    QVERIFY(f.CurrentDevice == nullptr);
    // Letting go of the current device did not check it in. The test made the check-out and still
    // has to end it.
    f.HidCtl->CheckIn(dev);
}

// The test class is declared in this source file and not in a header, so the meta-object code that
// moc makes for it is included after this line, where the class is fully known.
QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
