// The device information window: names, IDs, report lengths, indexed strings
// and string languages of one HID device. Read-only.
#pragma once

#include <cstdint>

#include <QDialog>
#include <QSize>
#include <QString>

class QLabel;
class QListWidget;

namespace korvex {
class HidDevice;

// The name of a USB language ID (a Windows LANGID: primary language in bits 0..9,
// sublanguage in bits 10..15), e.g. 0x0409 -> "English (United States)"; for an
// ID without a known locale: "unknown Locale ID $%.4X".
QString LanguageIdName(uint16_t langId);
} // namespace korvex

class TInfoForm : public QDialog {
    Q_OBJECT
public:
    explicit TInfoForm(QWidget *owner = nullptr);
    ~TInfoForm() override;

    // The device shown; set by the opener before the window is shown. Not owned.
    korvex::HidDevice *Dev = nullptr;

    QLabel *Label10 = nullptr;
    QLabel *VendorName = nullptr;
    QLabel *Label9 = nullptr;
    QLabel *ProductName = nullptr;
    QLabel *Label11 = nullptr;
    QLabel *SerialNo = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Vid = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Pid = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Vers = nullptr;
    QLabel *Label5 = nullptr;
    QLabel *Label6 = nullptr;
    QLabel *InputLen = nullptr;
    QLabel *Label7 = nullptr;
    QLabel *OutputLen = nullptr;
    QLabel *Label8 = nullptr;
    QLabel *FeatureLen = nullptr;
    QLabel *Label1 = nullptr;
    QListWidget *DevStrings = nullptr;
    QLabel *Label12 = nullptr;
    QListWidget *LangStrings = nullptr;

    // Fills the value labels and both lists from Dev (runs when the window is shown).
    void FormShow();

protected:
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // 573 x 409 is the size with the frame; the frame is known once the window
    // is shown (on some window systems only after it has been mapped).
    void fitOuterSize();

    bool outerSizeFitted_ = false;
    QSize designClientSize_; // the lists sit at their designed places at this size
    QLabel *label(const char *name, const QString &caption, int left, int top);
    QListWidget *list(const char *name, int left, int top);
    static void setCaption(QLabel *l, const QString &text);
};
