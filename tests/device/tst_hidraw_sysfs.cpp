// The parsers of hidraw sysfs and uevent text.
#include <QTest>

#include <string>
#include <string_view>

#include "device/linux/hidraw_sysfs.h"

using namespace korvex;

namespace {

// Passes the size along, so a NUL inside the bytes stays part of the text. The view borrows the
// array's memory, so the array must outlive it.
std::string_view view(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

// A real hid device's uevent, as the kernel writes it.
const char kUevent[] = "DRIVER=hid-generic\n"
                       "HID_ID=0003:000004B4:000000F8\n"
                       "HID_NAME=Korvex Simulator\n"
                       "HID_PHYS=korvex-sim\n"
                       "HID_UNIQ=KVX-SIM-0001\n"
                       "MODALIAS=hid:b0003g0001v000004B4p000000F8\n";

} // namespace

// Each parser gets a table of inputs and one slot that runs them, with a few single tests for
// limits that need generated text. The parsers take plain text, so no device and no sysfs are
// needed.
class TestHidrawSysfs : public QObject {
    Q_OBJECT
private slots:
    void ueventValues_data();
    void ueventValues();
    void ueventEntriesKeepOrderAndSkipJunk();
    void ueventEntryCountIsBounded();
    void hidUeventKeysCannotBeForged_data();
    void hidUeventKeysCannotBeForged();
    void hidId_data();
    void hidId();
    void deviceString_data();
    void deviceString();
    void longDeviceStringIsCutBeforeAPartialCharacter();
    void devNumber_data();
    void devNumber();
    void hex16_data();
    void hex16();
    void nodeName_data();
    void nodeName();
    void usbPortName_data();
    void usbPortName();
};

void TestHidrawSysfs::ueventValues_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("key");
    // found is kept apart from value so that a key with an empty value can be told from a missing
    // key. value is compared only where found is true.
    QTest::addColumn<bool>("found");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("id") << QByteArray(kUevent) << QByteArray("HID_ID") << true
                        << QByteArray("0003:000004B4:000000F8");
    QTest::newRow("name with blank")
        << QByteArray(kUevent) << QByteArray("HID_NAME") << true << QByteArray("Korvex Simulator");
    QTest::newRow("last line") << QByteArray(kUevent) << QByteArray("MODALIAS") << true
                               << QByteArray("hid:b0003g0001v000004B4p000000F8");
    QTest::newRow("absent") << QByteArray(kUevent) << QByteArray("HID_SERIAL") << false
                            << QByteArray();
    // The whole text before '=' has to match, so "HID" doesn't find HID_ID.
    QTest::newRow("prefix of a key is no key")
        << QByteArray(kUevent) << QByteArray("HID") << false << QByteArray();
    QTest::newRow("key is case-sensitive")
        << QByteArray(kUevent) << QByteArray("hid_id") << false << QByteArray();
    QTest::newRow("empty value") << QByteArray("HID_UNIQ=\nHID_NAME=x\n") << QByteArray("HID_UNIQ")
                                 << true << QByteArray();
    QTest::newRow("no final line break")
        << QByteArray("A=1\nHID_UNIQ=abc") << QByteArray("HID_UNIQ") << true << QByteArray("abc");
    // The line is split at its first '='; later ones, and blanks at either end, belong to the
    // value.
    QTest::newRow("value keeps '=' and blanks")
        << QByteArray("K= a=b \n") << QByteArray("K") << true << QByteArray(" a=b ");
    QTest::newRow("carriage return dropped")
        << QByteArray("K=v\r\n") << QByteArray("K") << true << QByteArray("v");
    QTest::newRow("first of two wins")
        << QByteArray("K=1\nK=2\n") << QByteArray("K") << true << QByteArray("1");
    // The explicit length of 6 is needed because the constructor would otherwise stop at the NUL
    // and lose the rest.
    QTest::newRow("NUL inside value kept")
        << QByteArray("K=a\0b\n", 6) << QByteArray("K") << true << QByteArray("a\0b", 3);
    QTest::newRow("empty text") << QByteArray() << QByteArray("K") << false << QByteArray();
    // A line without '=' is no entry, even when its text equals the key that is looked for.
    QTest::newRow("truncated mid key")
        << QByteArray("A=1\nHID_I") << QByteArray("HID_I") << false << QByteArray();
}

void TestHidrawSysfs::ueventValues()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, key);
    QFETCH(bool, found);
    QFETCH(QByteArray, value);
    const std::optional<std::string> got = ueventValue(view(text), view(key));
    QCOMPARE(got.has_value(), found);
    // An empty optional must not be dereferenced, so the value is looked at only in rows that
    // expect one.
    if (found)
        QCOMPARE(QByteArray::fromStdString(*got), value);
}

void TestHidrawSysfs::ueventEntriesKeepOrderAndSkipJunk()
{
    // Of these six lines three become entries. The empty line, the one without '=' and the one
    // with nothing before '=' are skipped, while key bytes that aren't valid UTF-8 are kept as
    // they are.
    const auto entries = parseUevent("A=1\n\nno equals sign\n=no key\nB=2\n\xff\xfe=3\n");
    QCOMPARE(entries.size(), size_t(3));
    QCOMPARE(entries[0].key, std::string("A"));
    QCOMPARE(entries[1].key, std::string("B"));
    QCOMPARE(entries[1].value, std::string("2"));
    QCOMPARE(entries[2].key, std::string("\xff\xfe"));
}

void TestHidrawSysfs::ueventEntryCountIsBounded()
{
    std::string text;
    // Ten lines more than the limit. The last key checked below shows that the first entries are
    // kept and the surplus at the end is dropped.
    for (size_t i = 0; i < kMaxUeventEntries + 10; ++i)
        text += "K" + std::to_string(i) + "=v\n";
    const auto entries = parseUevent(text);
    QCOMPARE(entries.size(), kMaxUeventEntries);
    QCOMPARE(entries.back().key, "K" + std::to_string(kMaxUeventEntries - 1));
}

// A name or phys string containing a line break can smuggle in lines that look like keys. The
// genuine HID_ID stands before these strings and the genuine HID_UNIQ after them, so the expected
// results are the first HID_ID and the last HID_UNIQ. A plain lookup with ueventValue() takes the
// first match and would return the forged serial.
void TestHidrawSysfs::hidUeventKeysCannotBeForged_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("uniq");
    const QByteArray head = "DRIVER=hid-generic\nHID_ID=0003:000004B4:000000F8\n";
    const QByteArray tail = "HID_PHYS=usb-1/input0\nHID_UNIQ=REAL\nMODALIAS=hid:b0003\n";
    QTest::newRow("plain") << head + "HID_NAME=Unit\n" + tail
                           << QByteArray("0003:000004B4:000000F8") << QByteArray("Unit")
                           << QByteArray("REAL");
    QTest::newRow("name forges HID_UNIQ")
        << head + "HID_NAME=Unit\nHID_UNIQ=FORGED\n" + tail << QByteArray("0003:000004B4:000000F8")
        << QByteArray("Unit") << QByteArray("REAL");
    // The forged ID comes after the real one, so here the earlier line has to win, the opposite of
    // the HID_UNIQ rows.
    QTest::newRow("name forges HID_ID")
        << head + "HID_NAME=U\nHID_ID=0005:000004B4:000000F9\n" + tail
        << QByteArray("0003:000004B4:000000F8") << QByteArray("U") << QByteArray("REAL");
    QTest::newRow("phys forges HID_UNIQ")
        << head + "HID_NAME=U\nHID_PHYS=p\nHID_UNIQ=FORGED\nHID_UNIQ=REAL\nMODALIAS=m\n"
        << QByteArray("0003:000004B4:000000F8") << QByteArray("U") << QByteArray("REAL");
    // The last HID_UNIQ is empty and still wins. Falling back to an earlier non-empty one would
    // bring in the forged serial.
    QTest::newRow("empty serial stays empty")
        << head + "HID_NAME=U\nHID_UNIQ=FORGED\nHID_PHYS=p\nHID_UNIQ=\n"
        << QByteArray("0003:000004B4:000000F8") << QByteArray("U") << QByteArray("");
}

void TestHidrawSysfs::hidUeventKeysCannotBeForged()
{
    QFETCH(QByteArray, text);
    const HidUevent u = parseHidUevent(std::string_view(text.constData(), size_t(text.size())));
    // All three must be present before they are dereferenced below. An empty serial passes, as the
    // optional then holds an empty string.
    QVERIFY(u.id && u.name && u.uniq);
    QTEST(QByteArray::fromStdString(*u.id), "id");
    QTEST(QByteArray::fromStdString(*u.name), "name");
    QTEST(QByteArray::fromStdString(*u.uniq), "uniq");
}

// The text is three hexadecimal groups: bus, vendor and product. Rows that must fail carry zeros
// as placeholders, which hidId() doesn't compare.
void TestHidrawSysfs::hidId_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("bus");
    QTest::addColumn<uint>("vendor");
    QTest::addColumn<uint>("product");

    QTest::newRow("usb") << QByteArray("0003:000004B4:000000F8") << true << 3u << 0x04B4u << 0xF8u;
    QTest::newRow("lower case") << QByteArray("0005:0000abcd:0000ef01") << true << 5u << 0xABCDu
                                << 0xEF01u;
    QTest::newRow("short groups") << QByteArray("3:4b4:f9") << true << 3u << 0x04B4u << 0xF9u;
    QTest::newRow("largest") << QByteArray("FFFF:0000FFFF:0000FFFF") << true << 0xFFFFu << 0xFFFFu
                             << 0xFFFFu;
    // 0x104B4 needs 17 bits. Cutting it to 16 would give 0x04B4 and pass the device off as one of
    // another vendor.
    QTest::newRow("vendor beyond 16 bits")
        << QByteArray("0003:000104B4:000000F8") << false << 0u << 0u << 0u;
    // The value would fit, but a group may have no more than eight digits, so the length is
    // checked as well as the range.
    QTest::newRow("nine digits") << QByteArray("0003:0000004B4:000000F8") << false << 0u << 0u
                                 << 0u;
    QTest::newRow("two groups") << QByteArray("0003:000004B4") << false << 0u << 0u << 0u;
    QTest::newRow("four groups") << QByteArray("0003:000004B4:000000F8:1") << false << 0u << 0u
                                 << 0u;
    QTest::newRow("empty group") << QByteArray("0003::000000F8") << false << 0u << 0u << 0u;
    // A value taken from a uevent has already lost its line end, so unlike the attribute parsers
    // below this one accepts none.
    QTest::newRow("trailing line break")
        << QByteArray("0003:000004B4:000000F8\n") << false << 0u << 0u << 0u;
    QTest::newRow("not hex") << QByteArray("0003:0000G4B4:000000F8") << false << 0u << 0u << 0u;
    // Number functions such as strtoul accept a sign or a 0x prefix; these two rows require digits
    // alone.
    QTest::newRow("sign") << QByteArray("+003:000004B4:000000F8") << false << 0u << 0u << 0u;
    QTest::newRow("0x prefix") << QByteArray("0x3:000004B4:000000F8") << false << 0u << 0u << 0u;
    QTest::newRow("empty") << QByteArray() << false << 0u << 0u << 0u;
    // The length of 23 is the 22 visible characters plus the NUL, which must count as a stray
    // character and not as the end of the text.
    QTest::newRow("NUL") << QByteArray("0003:000004B4:000000F8\0", 23) << false << 0u << 0u << 0u;
}

void TestHidrawSysfs::hidId()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    const std::optional<HidIdFields> id = parseHidId(view(text));
    QCOMPARE(id.has_value(), ok);
    if (!ok)
        return;
    // The casts match the uint columns, because QTEST reads the expected value as the type of its
    // first argument.
    QTEST(uint(id->bus), "bus");
    QTEST(uint(id->vendor), "vendor");
    QTEST(uint(id->product), "product");
}

void TestHidrawSysfs::deviceString_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain") << QByteArray("Korvex Simulator") << QByteArray("Korvex Simulator");
    QTest::newRow("attribute line break") << QByteArray("KVX-0001\n") << QByteArray("KVX-0001");
    // Blanks are not trimmed at either end; the text is cut only at a NUL, a carriage return or a
    // line feed.
    QTest::newRow("blanks kept") << QByteArray(" Korvex  ") << QByteArray(" Korvex  ");
    QTest::newRow("cut at NUL") << QByteArray("ab\0cd", 5) << QByteArray("ab");
    QTest::newRow("cut at CR") << QByteArray("ab\rcd") << QByteArray("ab");
    QTest::newRow("cut at first line break") << QByteArray("ab\ncd\n") << QByteArray("ab");
    QTest::newRow("UTF-8 kept") << QByteArray("Ger\xc3\xa4t") << QByteArray("Ger\xc3\xa4t");
    // A string within the size limit isn't checked for valid UTF-8. Partial characters matter only
    // when the text has to be shortened.
    QTest::newRow("invalid bytes kept") << QByteArray("\xff\xfe") << QByteArray("\xff\xfe");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestHidrawSysfs::deviceString()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(sysfsDeviceString(view(text))), expected);
}

void TestHidrawSysfs::longDeviceStringIsCutBeforeAPartialCharacter()
{
    // A three-byte character straddles the limit: it is dropped whole.
    std::string text(kMaxSysfsStringBytes - 1, 'a');
    // The character's first byte is the last one within the limit and its other two lie beyond it.
    // A cut by bytes alone would keep a lone 0xE2, so the result is one byte shorter than the
    // limit.
    text += "\xe2\x82\xac";
    text += "tail";
    const std::string cut = sysfsDeviceString(text);
    QCOMPARE(cut, std::string(kMaxSysfsStringBytes - 1, 'a'));

    const std::string plain(kMaxSysfsStringBytes + 100, 'b');
    // With one-byte characters the cut falls exactly on the limit, so nothing more is given up.
    QCOMPARE(sysfsDeviceString(plain).size(), kMaxSysfsStringBytes);

    // Only continuation bytes: nothing whole remains.
    const std::string junk(kMaxSysfsStringBytes + 1, '\x80');
    // Stepping back over continuation bytes finds no first byte here, so the search must end at
    // the start of the text and give an empty string.
    QCOMPARE(sysfsDeviceString(junk), std::string());
}

// Major and minor are decimal, unlike the hexadecimal IDs above, and one line break at the end is
// allowed as sysfs attributes carry it.
void TestHidrawSysfs::devNumber_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("major");
    QTest::addColumn<uint>("minor");

    QTest::newRow("attribute") << QByteArray("244:3\n") << true << 244u << 3u;
    QTest::newRow("no line break") << QByteArray("10:0") << true << 10u << 0u;
    QTest::newRow("largest") << QByteArray("4294967295:4294967295") << true << 4294967295u
                             << 4294967295u;
    // 4294967296 is 2^32, one more than fits. It must be refused, since wrapping would turn it
    // into major 0.
    QTest::newRow("beyond 32 bits") << QByteArray("4294967296:1") << false << 0u << 0u;
    // The value is just 1, but more than ten digits are refused whatever they add up to.
    QTest::newRow("eleven digits") << QByteArray("00000000001:1") << false << 0u << 0u;
    QTest::newRow("two line breaks") << QByteArray("244:3\n\n") << false << 0u << 0u;
    QTest::newRow("blank") << QByteArray("244: 3") << false << 0u << 0u;
    QTest::newRow("no minor") << QByteArray("244:") << false << 0u << 0u;
    QTest::newRow("no colon") << QByteArray("244") << false << 0u << 0u;
    QTest::newRow("two colons") << QByteArray("1:2:3") << false << 0u << 0u;
    QTest::newRow("empty") << QByteArray() << false << 0u << 0u;
}

void TestHidrawSysfs::devNumber()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    const std::optional<DevNumber> dev = parseDevNumber(view(text));
    QCOMPARE(dev.has_value(), ok);
    if (!ok)
        return;
    QTEST(dev->major, "major");
    QTEST(dev->minor, "minor");
}

void TestHidrawSysfs::hex16_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<uint>("value");

    // The digits are hexadecimal without a prefix: "0100" is 0x0100, which is 256 and not 100.
    QTest::newRow("bcdDevice") << QByteArray("0100\n") << true << 0x0100u;
    QTest::newRow("short") << QByteArray("a") << true << 0xAu;
    QTest::newRow("five digits") << QByteArray("10000") << false << 0u;
    QTest::newRow("blank") << QByteArray(" 100") << false << 0u;
    // Once the permitted line break is removed no digit is left, which is a failure and not a
    // zero.
    QTest::newRow("only line break") << QByteArray("\n") << false << 0u;
    QTest::newRow("empty") << QByteArray() << false << 0u;
}

void TestHidrawSysfs::hex16()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    const std::optional<uint16_t> v = parseSysfsHex16(view(text));
    QCOMPARE(v.has_value(), ok);
    if (ok)
        QTEST(uint(*v), "value");
}

// An empty name means that the path was refused. What follows the last slash must be "hidraw" and
// a number, with nothing after it.
void TestHidrawSysfs::nodeName_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("name");

    QTest::newRow("device node") << QByteArray("/dev/hidraw3") << QByteArray("hidraw3");
    QTest::newRow("bare name") << QByteArray("hidraw12") << QByteArray("hidraw12");
    QTest::newRow("no number") << QByteArray("/dev/hidraw") << QByteArray();
    QTest::newRow("letters after") << QByteArray("/dev/hidraw3x") << QByteArray();
    // The last component is "..", so a result can't lead out of the directory it is later joined
    // to.
    QTest::newRow("climbs out") << QByteArray("/dev/hidraw3/..") << QByteArray();
    QTest::newRow("other node") << QByteArray("/dev/null") << QByteArray();
    QTest::newRow("trailing slash") << QByteArray("/dev/hidraw3/") << QByteArray();
    // Ten digits are refused although the form is right, which keeps the number short.
    QTest::newRow("ten digits") << QByteArray("/dev/hidraw1234567890") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestHidrawSysfs::nodeName()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, name);
    QCOMPARE(QByteArray::fromStdString(hidrawNodeName(view(path))), name);
}

// A port name is a bus number, a hyphen and port numbers joined by dots. Root hubs such as usb1
// and interfaces such as 1-2:1.0 sit beside ports in sysfs and must not be taken for them.
void TestHidrawSysfs::usbPortName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("port");

    QTest::newRow("root hub port") << QByteArray("1-2") << true;
    QTest::newRow("behind hubs") << QByteArray("3-1.4.2") << true;
    QTest::newRow("seven tiers") << QByteArray("1-1.2.3.4.5.6.7") << true;
    // Up to seven port numbers may follow the hyphen; this name has eight.
    QTest::newRow("eight tiers") << QByteArray("1-1.2.3.4.5.6.7.8") << false;
    QTest::newRow("root hub") << QByteArray("usb1") << false;
    QTest::newRow("interface") << QByteArray("1-2:1.0") << false;
    QTest::newRow("no port") << QByteArray("1-") << false;
    QTest::newRow("no bus") << QByteArray("-2") << false;
    QTest::newRow("empty tier") << QByteArray("1-2..3") << false;
    QTest::newRow("trailing dot") << QByteArray("1-2.") << false;
    QTest::newRow("climbs out") << QByteArray("1-2/..") << false;
    // Four digits in one number are refused, so the length of each part is limited as well as the
    // number of parts.
    QTest::newRow("long number") << QByteArray("1-1234") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestHidrawSysfs::usbPortName()
{
    QFETCH(QByteArray, name);
    QTEST(isUsbPortName(view(name)), "port");
}

// No application object is created, because nothing here uses an event loop.
QTEST_APPLESS_MAIN(TestHidrawSysfs)
#include "tst_hidraw_sysfs.moc"
