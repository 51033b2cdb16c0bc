// The main window. It keeps the names of every control and handler as its public
// face; the procedures live in the core library (upgrade/, over a unit session)
// and the panels in small service units, which the handlers call into. The
// window runs each procedure on its own link (app/window_link.h) and turns the
// session's events into its log lines, progress bars and buttons
// (app/window_procedures.cpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QWidget>

#include "app/window_link.h"
#include "device/event_pump.h"
#include "device/hid_controller.h"
#include "service/log_sink.h"
#include "upgrade/procedures.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QToolButton;
class QAction;
class FlatTitlebar;
class FlatButton;
class FlatSpeedButton;
class FlatProgressBar;
class HistoryList;
class RawConsolePanel;
class CardRecordPanel;

namespace korvex {
struct FirmwareNames;
}

enum class ProgressBarId { Main, Flat }; // ProgressBar1, FlatProgressBar1

// The user's choices in the window's dialogs. The defaults show the real dialogs;
// tests replace them. An empty optional means "cancelled".
struct MainFormDialogs {
    // FileOpenDialog1: filters " Firmware1 (*.img)", " Firmware2 (*.bit)",
    // "All file (*.*)", default suffix "bit"; starts with the current choice.
    std::function<std::optional<QString>(const QString &current)> openFirmware;
    // SaveDialog1 of the log menu's "Save".
    std::function<std::optional<QString>()> saveLog;
    // SaveDialog of the flash read-back ("Save History").
    std::function<std::optional<QString>()> saveFlash;
    // The error report for what a handler does not handle itself (a file that
    // cannot be opened or written): a message box by default.
    std::function<void(const QString &text)> errorReport;
};

class TMainForm : public QWidget, public korvex::LogSink {
    Q_OBJECT
public:
    TMainForm(korvex::HidBackend &backend, korvex::Clock &clock, korvex::EventPump &pump,
              QWidget *parent = nullptr);
    ~TMainForm() override;

    MainFormDialogs dialogs;

    // --- visible controls ---
    QLabel *Label3 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QPushButton *Button1 = nullptr;     // "Open File..."
    QPushButton *btnOpenFile = nullptr; // "Download"
    QPlainTextEdit *Memo1 = nullptr;
    QProgressBar *ProgressBar1 = nullptr;

    // --- hidden top-level controls ---
    QToolButton *btnProgramMain = nullptr;
    QToolButton *btnProgramFlash = nullptr;
    QToolButton *btnStop = nullptr;
    QToolButton *btnProgram = nullptr;
    QToolButton *ClearBtn = nullptr;
    QToolButton *SaveBtn = nullptr;
    QToolButton *btnReadStatus = nullptr;
    QToolButton *btnI2cRead = nullptr;
    QCheckBox *ckboxDebugMode = nullptr;
    QLineEdit *edtFileName = nullptr;
    RawConsolePanel *Panel1 = nullptr;    // raw report console (service/RawConsole.h)
    CardRecordPanel *pnlRecord = nullptr; // card-record panel (service/CardRecord.h)
    FlatTitlebar *FlatTitlebar2 = nullptr;

    // --- children of FlatTitlebar2 ---
    FlatSpeedButton *FlatSpeedButton1 = nullptr;
    FlatButton *FlatButton2 = nullptr;
    FlatButton *FlatButton3 = nullptr;
    QLabel *Image3 = nullptr;
    FlatProgressBar *FlatProgressBar1 = nullptr;
    HistoryList *HistoryListBox = nullptr;

    // --- non-visual ---
    QString FileOpenDialog1FileName; // the chosen firmware file
    QMenu *PopupMenu1 = nullptr;
    QAction *menuSaveLog = nullptr;
    QAction *menuSelectAll = nullptr;
    QAction *menuCopyLog = nullptr;
    QAction *menuClearLog = nullptr;
    korvex::HidController *HidCtl = nullptr;

    // The device a procedure last checked out (SelectHidDevice); emptied when a
    // Korvex device comes or goes. The panels read and set it too.
    korvex::HidDevice *CurrentDevice = nullptr;

    // --- start-up, activation, close, file choice ---
    void FormCreate();
    void FormActivate();
    void FormClose();
    void Button1Click();
    void FlatSpeedButton1Click();
    void FlatButton2MouseEnter();
    void FlatButton3MouseLeave();
    void FlatButton3Click();

    // --- activity log ---
    void AddToHistory(const QString &line) override;
    void ClearBtnClick();
    void menuSaveLogClick();
    void menuSelectAllClick();
    void menuCopyLogClick();
    void menuClearLogClick();

    // --- devices ---
    // Checks out the first free Korvex device with this product ID whose input
    // report is rxBufSize + 1 bytes; none, with why: NoDevice, or DeviceChanged
    // (logged) when the listed unit's node holds another unit now.
    korvex::Result<korvex::HidDevice *> SelectHidDevice(uint16_t vendorId, uint16_t productId,
                                                        uint16_t rxBufSize);
    QString DeviceName(korvex::HidDevice &dev) const;
    void HidCtlArrival(korvex::HidDevice &dev);
    void HidCtlRemoval(korvex::HidDevice &dev);
    void HidCtlDeviceChange();
    bool HidCtlEnumerate(korvex::HidDevice &dev, int idx);
    void HidCtlDeviceDataError(korvex::HidDevice &dev, uint32_t error);

    // --- command channel ---
    // The data handler bound to a device during a procedure: the "R ..." line
    // in debug mode, and the report to the procedure's waiting session.
    void ShowRead(korvex::HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size);
    void ButtonEnabled(bool enabled);
    void btnStopClick();
    WindowChannel &Channel() { return channel_; }

    // --- procedures ---
    void btnProgramMainClick();
    void btnProgramFlashClick();
    void btnOpenFileClick();
    void btnProgramClick();
    void SaveBtnClick();
    void btnReadStatusClick();
    void btnI2cReadClick();

    // --- raw report console: forwards to Panel1 (service/RawConsole.cpp) ---
    void BuildByteGrid();
    void WriteBtnClick();
    void ReadBtnClick();
    void InfoBtnClick();
    void DevListBoxClick();

    // --- card-record panel: forwards to pnlRecord (service/CardRecord.cpp) ---
    void LinkRecordRows();
    void EnableRecord(int index, bool enabled);
    bool ReadRecord(int index);
    bool WriteRecord(int index);
    void btnReadClick();
    void RxData(korvex::HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size);
    QChar edtStartBit1KeyPress(QLineEdit *sender, QChar key);
    void edtStartBit1KeyUp(QLineEdit *sender);
    QChar FilterNumberKey(QLineEdit *control, QChar key, uint64_t min, uint64_t max);

    // --- what the procedures show ---
    bool DebugMode() const;
    // The load buttons blink while an acknowledgement is awaited (step n of a
    // paced wait has passed); both are shown when the wait ends.
    void AckWaitStep(int step);
    void AckWaitEnded();
    void SetLoadButtonsVisible(bool visible);
    QString FileName() const; // edtFileName's text
    void SetFileName(const QString &path);
    void SetReportIdText(const QString &text); // raw console's ReportID
    void SetProgressMax(ProgressBarId bar, int max);
    int ProgressMax(ProgressBarId bar) const;
    void SetProgressPosition(ProgressBarId bar, int pos); // clamped to 0..max
    int ProgressPosition(ProgressBarId bar) const;
    void StepProgress(ProgressBarId bar, int delta); // clamped to max
    // "Download" frame: disable itself, hide both load buttons, clear the visible
    // log / re-enable and restore the load buttons (FlatButton2 shown).
    void BeginDownload();
    void EndDownload();
    // "Wr Main" / "Wr Flash" enabled states set by the file recognition.
    void SetProgramButtons(bool mainEnabled, bool flashEnabled);

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override; // centres the window once

private:
    void createControls();       // app/DevReader.cpp
    void createHiddenControls(); // app/DevReader.cpp
    void createTitlebar();       // app/DevReader.cpp
    void createPopupMenu();      // app/DevReader.cpp
    void createPanels();         // app/DevReader.cpp; the panels' code is in service/
    void chooseFile(const QString &logPrefix);
    // Runs a procedure; a file error it reports or anything it throws is shown
    // as an error report.
    void guarded(const std::function<korvex::Error()> &body);

    // --- the procedures behind the buttons (app/window_procedures.cpp) ---
    struct UnitRun;       // one procedure's link and session on its device
    struct StatusCheckIn; // Read Status's deferred check-in
    // 0x00F8 first, then 0x00F9; a listed device whose node holds another
    // device now ends the selection. While boundUnit_ is set, only that unit is
    // taken: under its own name, else, after a re-enumeration, the unit at its
    // USB port. A Read Status device still waiting for its answer is checked
    // in first, so that it can be found again.
    korvex::Result<korvex::HidDevice *> selectKorvexDevice();
    korvex::Result<korvex::HidDevice *> selectByProductId();
    void finishStatusCheckIn();
    korvex::Error programPart(const QString &file, korvex::ImagePart part);
    korvex::Error programPartOn(std::optional<korvex::HidDeviceInfo> unit, const QString &file,
                                korvex::ImagePart part);
    korvex::Error recogniseFiles(const korvex::FirmwareNames &names);
    korvex::Error download(const QString &chosenFile);
    korvex::Error programFpga(const QString &file);
    korvex::Error saveFlash(const QString &targetFile, const QString &handOverFile);
    korvex::Error readStatus();
    korvex::Error i2cRead();
    // The file a transfer sends, read whole; a file too large is logged.
    korvex::Result<QByteArray> transferFile(const QString &file);

    korvex::Clock &clock_;
    korvex::EventPump &pump_;
    WindowChannel channel_;
    UnitRun *run_ = nullptr; // the procedure running now
    std::shared_ptr<StatusCheckIn> statusCheckIn_;
    std::optional<korvex::HidDeviceInfo> lastUnit_;    // the unit selectKorvexDevice() handed out
    const korvex::HidDeviceInfo *boundUnit_ = nullptr; // Download's part2: the unit of part1
    bool activatedOnce_ = false;
    bool centred_ = false;
};
