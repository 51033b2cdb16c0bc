// The raw report console (the main window's Panel1): one hand-made output
// report to the current device, the receive toggle and the device information
// window. It reaches the rest of the tool only through what it is given.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include <QFrame>
#include <QPointer>

#include "device/hid_controller.h"
#include "service/log_sink.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QToolButton;

class RawConsolePanel : public QFrame {
    Q_OBJECT
public:
    static constexpr size_t kByteCells = 517; // Edits[0..516]

    // log: where the write lines go. ctl: the device list behind DevListBox.
    // currentDevice: the window's current device, read here, never owned.
    // showRead: what the Read toggle binds to the current device's reports.
    RawConsolePanel(korvex::LogSink &log, korvex::HidController &ctl,
                    korvex::HidDevice *&currentDevice, korvex::HidDevice::DataHandler showRead,
                    QWidget *parent = nullptr);
    ~RawConsolePanel() override;

    QListWidget *DevListBox = nullptr;
    QToolButton *InfoBtn = nullptr;
    QToolButton *ReadBtn = nullptr;
    QToolButton *WriteBtn = nullptr;
    QLabel *Label1 = nullptr;
    QLineEdit *ReportID = nullptr;
    QLineEdit *Edit1 = nullptr;
    // The byte grid: Edits[0] is Edit1; cells 1..63 join it on the panel,
    // cells 64..516 have no parent and go with the panel.
    std::array<QLineEdit *, kByteCells> Edits{};

    // Creates Edits[1..516] and lays out the 4 x 16 grid; later calls do nothing.
    void BuildByteGrid();
    void WriteBtnClick();
    void ReadBtnClick();
    void InfoBtnClick();
    void DevListBoxClick();

    // Puts the Read toggle up without running its handler: whatever a device
    // has bound stays bound.
    void RaiseReadToggle();

private:
    korvex::LogSink &log_;
    korvex::HidController &ctl_;
    korvex::HidDevice *&currentDevice_;
    korvex::HidDevice::DataHandler showRead_;
    bool gridBuilt_ = false;
    std::vector<QPointer<QLineEdit>> parentlessCells_; // deleted with the panel
};
