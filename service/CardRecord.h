// The card-record panel (the main window's pnlRecord): four record rows, Modify
// and Read, a log box, and the key filter of the start-bit and bits boxes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <QFrame>

#include "device/hid_controller.h"
#include "service/log_sink.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

class CardRecordPanel : public QFrame {
    Q_OBJECT
public:
    static constexpr int kRows = 4;

    // log: where RxData's lines go. ctl and deviceList: where Read looks for its
    // device (the raw console's DevListBox). currentDevice: the window's current
    // device, which Read empties and sets; never owned. Read binds RxData of this
    // panel to a device, so the controller goes before the panel does.
    CardRecordPanel(korvex::LogSink &log, korvex::HidController &ctl,
                    korvex::HidDevice *&currentDevice, const QListWidget *deviceList,
                    QWidget *parent = nullptr);

    // Shows what stops a keystroke in the key filter (text pasted into a box that
    // is not a number). A message box until the owner sets its own.
    std::function<void(const QString &text)> errorReport;

    QLabel *Image1 = nullptr;
    QLabel *lbTitle = nullptr;
    QLabel *lbProductName = nullptr;
    QLabel *Label2 = nullptr;
    QPushButton *btnModify = nullptr;
    QPushButton *btnRead = nullptr;
    QPlainTextEdit *memoLog = nullptr;

    // Row references, indexes 1..4 (0 unused), filled by LinkRecordRows.
    std::array<QLabel *, kRows + 1> lbIndex{};
    std::array<QComboBox *, kRows + 1> cmbCardType{};
    std::array<QLabel *, kRows + 1> lbDesc{};
    std::array<QLineEdit *, kRows + 1> edtStartBit{};
    std::array<QLineEdit *, kRows + 1> edtBits{};
    std::array<QLineEdit *, kRows + 1> edtEndChar{};
    std::array<QComboBox *, kRows + 1> cmbOutputStyle{};
    std::array<QComboBox *, kRows + 1> cmbEndCharType{};
    std::array<QComboBox *, kRows + 1> cmbReverseType{};

    // Fills the row references by control name and disables every row.
    void LinkRecordRows();
    void EnableRecord(int index, bool enabled);
    bool ReadRecord(int index);
    bool WriteRecord(int index);
    void btnReadClick();
    void RxData(korvex::HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size);
    // Returns the key to insert: the typed one, or '\r' for a rejected key.
    QChar edtStartBit1KeyPress(QLineEdit *sender, QChar key);
    void edtStartBit1KeyUp(QLineEdit *sender);
    QChar FilterNumberKey(QLineEdit *control, QChar key, uint64_t min, uint64_t max);

private:
    void createTitleArea();
    void createRow(int n, QObject *keyFilter);

    korvex::LogSink &log_;
    korvex::HidController &ctl_;
    korvex::HidDevice *&currentDevice_;
    const QListWidget *deviceList_;
};
