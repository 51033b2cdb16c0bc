/*
 * Fills a fixed-layout dialog with what one HID device reports about itself, and turns USB
 * language IDs into readable names. The constructor builds the controls with placeholder captions.
 * The opener then sets Dev, and the first show event runs FormShow, which reads the device and
 * writes the labels and both lists. After that, fitOuterSize corrects the client size for the
 * window frame and centres the dialog. designClientSize_ links the two layout steps: fitOuterSize
 * sets it and resizeEvent measures growth against it.
 */
#include "service/Info.h"

#include <algorithm>

#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QResizeEvent>
#include <QShowEvent>

#include "device/hid_controller.h"
#include "upgrade/log_text.h"

namespace korvex {

namespace {

// Pairs are found by a linear search on the full 16-bit ID, so their order in the table does not
// matter.
struct LanguageTag {
    // For example, 0x0C09 is primary language 0x09 with sublanguage 3 (3 << 10 = 0x0C00), listed
    // as en-AU.
    uint16_t langId; // primary language | sublanguage << 10
    const char *tag; // the locale that language ID stands for
};

// The language IDs devices list for their strings, with their locales.
constexpr LanguageTag kLanguageTags[] = {
    {0x0401, "ar-SA"}, {0x0402, "bg-BG"}, {0x0403, "ca-ES"}, {0x0404, "zh-TW"}, {0x0405, "cs-CZ"},
    {0x0406, "da-DK"}, {0x0407, "de-DE"}, {0x0408, "el-GR"}, {0x0409, "en-US"}, {0x040A, "es-ES"},
    {0x040B, "fi-FI"}, {0x040C, "fr-FR"}, {0x040D, "he-IL"}, {0x040E, "hu-HU"}, {0x040F, "is-IS"},
    {0x0410, "it-IT"}, {0x0411, "ja-JP"}, {0x0412, "ko-KR"}, {0x0413, "nl-NL"}, {0x0414, "nb-NO"},
    {0x0415, "pl-PL"}, {0x0416, "pt-BR"}, {0x0418, "ro-RO"}, {0x0419, "ru-RU"}, {0x041A, "hr-HR"},
    {0x041B, "sk-SK"}, {0x041C, "sq-AL"}, {0x041D, "sv-SE"}, {0x041E, "th-TH"}, {0x041F, "tr-TR"},
    {0x0420, "ur-PK"}, {0x0421, "id-ID"}, {0x0422, "uk-UA"}, {0x0423, "be-BY"}, {0x0424, "sl-SI"},
    {0x0425, "et-EE"}, {0x0426, "lv-LV"}, {0x0427, "lt-LT"}, {0x0429, "fa-IR"}, {0x042A, "vi-VN"},
    {0x042B, "hy-AM"}, {0x042D, "eu-ES"}, {0x042F, "mk-MK"}, {0x0436, "af-ZA"}, {0x0437, "ka-GE"},
    {0x0438, "fo-FO"}, {0x0439, "hi-IN"}, {0x043E, "ms-MY"}, {0x043F, "kk-KZ"}, {0x0441, "sw-KE"},
    {0x0445, "bn-IN"}, {0x0449, "ta-IN"}, {0x0804, "zh-CN"}, {0x0807, "de-CH"}, {0x0809, "en-GB"},
    {0x080A, "es-MX"}, {0x080C, "fr-BE"}, {0x0810, "it-CH"}, {0x0813, "nl-BE"}, {0x0814, "nn-NO"},
    {0x0816, "pt-PT"}, {0x081D, "sv-FI"}, {0x0C04, "zh-HK"}, {0x0C07, "de-AT"}, {0x0C09, "en-AU"},
    {0x0C0A, "es-ES"}, {0x0C0C, "fr-CA"}, {0x1004, "zh-SG"}, {0x1009, "en-CA"}, {0x100C, "fr-CH"},
    {0x1409, "en-NZ"}, {0x1809, "en-IE"}, {0x1C09, "en-ZA"}, {0x2C0A, "es-AR"}, {0x4009, "en-IN"},
    {0x0818, "ro-MD"},
};

} // namespace

// Takes the first table entry that matches and lets Qt supply the English names. Two IDs can give
// the same text: 0x040A and 0x0C0A both map to es-ES. An ID that is not in the table, such as
// 0x0465, ends as "unknown Locale ID $0465".
QString LanguageIdName(uint16_t langId)
{
    for (const LanguageTag &t : kLanguageTags) {
        if (t.langId != langId)
            continue;
        const QLocale locale(QString::fromLatin1(t.tag));
        // QLocale falls back to the C locale for a tag it has no data for. Leaving the loop here
        // gives the numeric text instead of a meaningless language name.
        if (locale.language() == QLocale::C || locale.language() == QLocale::AnyLanguage)
            break;
        return QStringLiteral("%1 (%2)").arg(QLocale::languageToString(locale.language()),
                                             QLocale::territoryToString(locale.territory()));
    }
    // toUpper binds to the number alone, so the words before it keep their lower-case letters.
    return QStringLiteral("unknown Locale ID $")
           + QStringLiteral("%1").arg(unsigned(langId), 4, 16, QLatin1Char('0')).toUpper();
}

} // namespace korvex

namespace {

// Width and height include the window frame. fitOuterSize takes the frame off to get the client
// size.
constexpr int kWindowWidthPx = 573;
constexpr int kWindowHeightPx = 409;
constexpr int kFontPx = 13;
constexpr int kLabelHeightPx = 16;
constexpr int kListWidthPx = 161;
constexpr int kListHeightPx = 297;
constexpr int kListTopPx = 72;
constexpr int kDevStringsLeftPx = 232;
constexpr int kLangStringsLeftPx = 400;
constexpr int kListItemHeightPx = 16;
// A USB string index is one byte, so 255 is the last one a device can have.
constexpr int kMaxStringIndex = 255;

// Pads to four digits with zeros: 0x5AC gives "05AC".
QString hex4(uint16_t v)
{
    return QStringLiteral("%1").arg(unsigned(v), 4, 16, QLatin1Char('0')).toUpper();
}

// A report length shown as its data bytes (the report ID not counted), in hex.
void showLength(QLabel *label, uint16_t length)
{
    // The lengths count the report ID byte, so 65 shows as 64, which is "40" in hex. The test
    // keeps 0 from wrapping round to FFFFFFFF; the label then keeps the text it had, "0" from the
    // constructor.
    if (length > 0)
        label->setText(QString::number(unsigned(length) - 1, 16).toUpper());
}

} // namespace

// CustomizeWindowHint drops the default title bar buttons, so only the hints listed here apply:
// title, system menu and close button. The value labels start with placeholder text that FormShow
// replaces.
TInfoForm::TInfoForm(QWidget *owner)
    : QDialog(owner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                         | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("InfoForm"));
    setWindowTitle(QStringLiteral("HID Device Info"));
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPixelSize(kFontPx);
    setFont(f);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, pal.color(QPalette::Button));
    setPalette(pal);
    setAutoFillBackground(true);
    // Set before resize, because resizeEvent subtracts it from the new size. With both equal, the
    // lists stay at their designed places.
    designClientSize_ = QSize(kWindowWidthPx, kWindowHeightPx); // until the frame is known
    resize(designClientSize_);

    Label10 = label("Label10", QStringLiteral("Vendor name:"), 8, 8);
    VendorName = label("VendorName", QStringLiteral("VendorName"), 96, 8);
    Label9 = label("Label9", QStringLiteral("Product name:"), 8, 24);
    ProductName = label("ProductName", QStringLiteral("ProductName"), 96, 24);
    Label11 = label("Label11", QStringLiteral("Serial No:"), 8, 40);
    SerialNo = label("SerialNo", QStringLiteral("SerialNo"), 96, 40);
    Label2 = label("Label2", QStringLiteral("VID:"), 8, 72);
    Vid = label("Vid", QStringLiteral("Vid"), 64, 72);
    Label3 = label("Label3", QStringLiteral("PID:"), 8, 88);
    Pid = label("Pid", QStringLiteral("Pid"), 64, 88);
    Label4 = label("Label4", QStringLiteral("Version:"), 8, 104);
    Vers = label("Vers", QStringLiteral("Vers"), 64, 104);
    Label5 = label("Label5", QStringLiteral("Report Length"), 8, 136);
    Label6 = label("Label6", QStringLiteral("Input:"), 8, 160);
    InputLen = label("InputLen", QStringLiteral("0"), 72, 160);
    Label7 = label("Label7", QStringLiteral("Output:"), 8, 176);
    OutputLen = label("OutputLen", QStringLiteral("0"), 72, 176);
    Label8 = label("Label8", QStringLiteral("Feature:"), 8, 192);
    FeatureLen = label("FeatureLen", QStringLiteral("0"), 72, 192);
    Label1 = label("Label1", QStringLiteral("Strings"), 232, 56);
    DevStrings = list("DevStrings", kDevStringsLeftPx, kListTopPx);
    Label12 = label("Label12", QStringLiteral("Languages"), 400, 56);
    LangStrings = list("LangStrings", kLangStringsLeftPx, kListTopPx);
}

// The labels and lists are children of the form, so Qt deletes them. Dev is left alone.
TInfoForm::~TInfoForm() = default;

QLabel *TInfoForm::label(const char *name, const QString &caption, int left, int top)
{
    auto *l = new QLabel(this);
    l->setObjectName(QString::fromLatin1(name));
    // What a device says is shown as it is written, never as markup.
    l->setTextFormat(Qt::PlainText);
    l->move(left, top);
    setCaption(l, caption);
    return l;
}

QListWidget *TInfoForm::list(const char *name, int left, int top)
{
    auto *w = new QListWidget(this);
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(left, top, kListWidthPx, kListHeightPx);
    // Lets the view measure one item and use that size for the rest, which suits lists of
    // single-line entries.
    w->setUniformItemSizes(true);
    w->setSelectionMode(QAbstractItemView::SingleSelection);
    return w;
}

// Labels size themselves to their text (height as designed).
void TInfoForm::setCaption(QLabel *l, const QString &text)
{
    // The order matters: adjustSize picks both width and height from the new text, then resize
    // keeps that width and puts the height back to the designed one.
    l->setText(text);
    l->adjustSize();
    l->resize(l->width(), kLabelHeightPx);
}

// Reads everything from Dev in one pass. The lists are appended to and not cleared here, so it
// counts on a freshly built form, which is what the console's InfoBtnClick makes for each click.
void TInfoForm::FormShow()
{
    if (!Dev)
        return; // the opener sets Dev first; without a device there is nothing to show
    korvex::HidDevice &dev = *Dev;
    // Device strings with their invisible and direction characters escaped.
    setCaption(VendorName, korvex::escapeControlCharacters(dev.VendorName()));
    setCaption(ProductName, korvex::escapeControlCharacters(dev.ProductName()));
    setCaption(SerialNo, korvex::escapeControlCharacters(dev.SerialNumber()));
    setCaption(Vid, hex4(dev.Attributes().VendorID));
    setCaption(Pid, hex4(dev.Attributes().ProductID));
    setCaption(Vers, hex4(dev.Attributes().VersionNumber));
    showLength(InputLen, dev.Caps().InputReportByteLength);
    showLength(OutputLen, dev.Caps().OutputReportByteLength);
    showLength(FeatureLen, dev.Caps().FeatureReportByteLength);
    // showLength changes only the text. Passing each label its own text through setCaption fits
    // the width to it.
    for (QLabel *l : {InputLen, OutputLen, FeatureLen})
        setCaption(l, l->text());

    // Starts at 1 because string index 0 holds the language ID table, not text.
    for (int idx = 1; idx <= kMaxStringIndex; ++idx) {
        const QString s = dev.DeviceString(idx);
        // Unused indexes are skipped but the numbering is kept, so a device with strings 1 and 3
        // shows "  1)" and "  3)".
        if (s.isEmpty())
            continue;
        // The index goes in first and the device text last, so a "%1" inside a device string is
        // not taken for a placeholder. Passing DevStrings as parent adds the item to the list.
        auto *item = new QListWidgetItem(QStringLiteral("%1) %2")
                                             .arg(idx, 3, 10, QLatin1Char(' '))
                                             .arg(korvex::escapeControlCharacters(s)),
                                         DevStrings);
        item->setSizeHint(QSize(item->sizeHint().width(), kListItemHeightPx));
    }
    for (uint16_t langId : dev.LanguageIds()) {
        auto *item = new QListWidgetItem(korvex::LanguageIdName(langId), LangStrings);
        item->setSizeHint(QSize(item->sizeHint().width(), kListItemHeightPx));
    }
}

void TInfoForm::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored. Filling again then would add every list entry a second time.
    if (event->spontaneous())
        return;
    FormShow();
    // The first fit uses the frame size known now. The queued one runs from the event loop, and is
    // dropped if the form is destroyed before that.
    if (!outerSizeFitted_) {
        fitOuterSize();
        // Once more after the window system has framed the window.
        QMetaObject::invokeMethod(
            this, [this] { fitOuterSize(); }, Qt::QueuedConnection);
    }
}

// Works out the client size that gives the designed outer size. With a frame of 16 x 39 in total,
// the client area becomes 557 x 370. While no frame is known the difference is 0 x 0 and the
// client area gets the full 573 x 409.
void TInfoForm::fitOuterSize()
{
    const QSize frame = frameGeometry().size() - geometry().size();
    const QSize outer(kWindowWidthPx, kWindowHeightPx);
    // Ends the queued second call when the first one already reached the right outer size.
    // Otherwise the frame has changed and the fit is done again.
    if (outerSizeFitted_ && frameGeometry().size() == outer)
        return;
    outerSizeFitted_ = true;
    // Must be stored before resize, so that the resulting resizeEvent sees no growth and leaves
    // the lists at their designed places.
    designClientSize_ = outer - frame;
    resize(designClientSize_);
    // Centred over the owner, frame included.
    if (const QWidget *owner = parentWidget()) {
        // Uses the wanted outer size, not the current frame size, which may not yet reflect the
        // resize above.
        QRect placed(frameGeometry().topLeft(), outer);
        placed.moveCenter(owner->window()->frameGeometry().center());
        // move places the frame's corner, not the client area's, which is why the rectangle was
        // built from frame coordinates.
        move(placed.topLeft());
    }
}

// DevStrings stretches both ways; LangStrings keeps its distance to the right
// edge and stretches vertically. Both sit at their designed places while the
// client area has the size the window opened with.
void TInfoForm::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // A resize may arrive before the constructor has made the lists.
    if (!DevStrings || !LangStrings)
        return;
    // Negative when the window is smaller than designed. For 100 wider and 50 taller, DevStrings
    // becomes 261 x 347 and LangStrings moves to left 500 with height 347.
    const QSize grown = event->size() - designClientSize_;
    const int listHeight = std::max(0, kListHeightPx + grown.height());
    DevStrings->setGeometry(kDevStringsLeftPx, kListTopPx,
                            std::max(0, kListWidthPx + grown.width()), listHeight);
    // Moving by the same amount that DevStrings widens keeps the 7-pixel gap between the lists.
    LangStrings->setGeometry(kLangStringsLeftPx + grown.width(), kListTopPx, kListWidthPx,
                             listHeight);
}
