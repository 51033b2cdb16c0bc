// The main window. It keeps the names of every control and handler as its public
// face; the logic lives in the core library (device/, upgrade/) and in small
// service units, which the handlers call into.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QWidget>

#include "device/command_channel.h"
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

class TMainForm : public QWidget, public korvex::ProcedureHost, public korvex::LogSink {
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
    korvex::Result<korvex::HidDevice *> SelectHidDevice(uint16_t vendorId, uint16_t productId,
                                                        uint16_t rxBufSize) override;
    QString DeviceName(korvex::HidDevice &dev) const;
    void HidCtlArrival(korvex::HidDevice &dev);
    void HidCtlRemoval(korvex::HidDevice &dev);
    void HidCtlDeviceChange();
    bool HidCtlEnumerate(korvex::HidDevice &dev, int idx);
    void HidCtlDeviceDataError(korvex::HidDevice &dev, uint32_t error);

    // --- command channel ---
    void ShowRead(korvex::HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size);
    int32_t WaitAck(int32_t timeoutS);
    void ButtonEnabled(bool enabled) override;
    void btnStopClick();
    korvex::CommandChannel &Channel() { return *channel_; }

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

    // --- ProcedureHost (the narrow face the procedures see) ---
    bool DebugMode() const override;
    void AckWaitStep(int step) override;
    void AckWaitEnded() override;
    void SetLoadButtonsVisible(bool visible);
    QString FileName() const; // edtFileName's text
    void SetFileName(const QString &path) override;
    void SetReportIdText(const QString &text) override;
    void SetProgressMax(korvex::ProgressBarId bar, int max) override;
    int ProgressMax(korvex::ProgressBarId bar) const override;
    void SetProgressPosition(korvex::ProgressBarId bar, int pos) override;
    int ProgressPosition(korvex::ProgressBarId bar) const override;
    void StepProgress(korvex::ProgressBarId bar, int delta) override;
    void BeginDownload() override;
    void EndDownload() override;
    void SetProgramButtons(bool mainEnabled, bool flashEnabled) override;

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
    // Runs a handler body; a FileError or other exception becomes the error report.
    // Runs a procedure; a file error it reports or anything it throws is shown
    // as an error report.
    void guarded(const std::function<korvex::Error()> &body);

    std::unique_ptr<korvex::CommandChannel> channel_;
    std::unique_ptr<korvex::Procedures> procedures_;
    bool activatedOnce_ = false;
    bool centred_ = false;
};
