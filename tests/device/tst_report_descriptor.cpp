// Report descriptor parsing: lengths of real devices' descriptors as Windows'
// HID parser reported them, the counting rules, and hostile descriptors.
#include <QByteArray>
#include <QTest>

#include <vector>

#include "device/report_descriptor.h"

using korvex::HidReportDescriptorInfo;
using korvex::HidReportLengths;
using korvex::parseReportDescriptor;

// Lets the struct be used as a column type in addColumn and QFETCH.
Q_DECLARE_METATYPE(HidReportLengths)

namespace {

// Turns the hex text of a test row into bytes and parses them. fromHex() skips characters that
// aren't hex digits, so a typo in a row shifts the bytes after it and raises no error here. The
// bytes live only until the return, while the result is handed back by value.
HidReportDescriptorInfo parseHex(const char *hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    return parseReportDescriptor(reinterpret_cast<const uint8_t *>(bytes.constData()),
                                 size_t(bytes.size()));
}

// Builds an expected result. The numbers are whole report lengths: the data bytes plus one for the
// report ID, or 0 for a kind without data.
HidReportLengths lengths(uint16_t input, uint16_t output, uint16_t feature)
{
    HidReportLengths l;
    l.input = input;
    l.output = output;
    l.feature = feature;
    return l;
}

// The final two groups of a fixture name are usage and usage page, in that order, whereas the
// arguments give the page first. "0005_0001" therefore goes with 0x0001, 0x0005.
void addFixture(const char *name, int usagePage, int usage, int input, int output, int feature,
                bool numbered, const char *hex)
{
    // The values must be streamed in the order in which realDevices_data() adds its columns, which
    // is why hex comes first here though it is the last parameter.
    QTest::newRow(name) << QByteArray(hex) << usagePage << usage
                        << lengths(uint16_t(input), uint16_t(output), uint16_t(feature))
                        << numbered;
}

} // namespace

// The tests go from measured descriptors to synthetic ones for single rules, and then to damaged
// or extreme input. Most rows state the bytes and the lengths they must give, so a changed rule
// shows up as a named row.
class TestReportDescriptor : public QObject {
    Q_OBJECT
private slots:
    void realDevices_data();
    void realDevices();
    void countingRules_data();
    void countingRules();
    void firstTopLevelCollectionNamesTheDevice();
    void collectionUsageFromFourByteUsage();
    void capsCarryDeviceLengths();
    void malformed_data();
    void malformed();
    void hugeCountsSaturate_data();
    void hugeCountsSaturate();
    void neverReadsPastLength();
};

// Descriptors of real devices with the lengths Windows' HidP_GetCaps gave for the
// top-level collection named by usage page and usage.
void TestReportDescriptor::realDevices_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<int>("usagePage");
    QTest::addColumn<int>("usage");
    QTest::addColumn<HidReportLengths>("expected");
    QTest::addColumn<bool>("numbered");

    // The input items add up to 32 + 32 + 16 + 16 + 4 + 4 + 16 = 120 bits, which is 15 bytes, and
    // the ID byte makes 16 even though the reports are unnumbered.
    addFixture("045E_02FF_0005_0001", 0x0001, 0x0005, 16, 0, 0, false,
               "05010905a101a10009300931150026ffff350046ffff950275108102c0a10009330934150026ffff350"
               "046ffff950275"
               "108102c0a1000932150026ffff350046ffff950175108102c0050919012910951075018102050109391"
               "5012508350046"
               "3b10660e00750495018142750495018103750895028103c0");
    // Input has 8 one-bit keys, a constant byte and 6 more bytes, so 8 + 1 = 9. Output has 3 bits
    // and 5 bits of padding, so 1 + 1 = 2.
    addFixture("046A_0011_0006_0001", 0x0001, 0x0006, 9, 2, 0, false,
               "05010906a101050719e029e715002501750195088102750895018103190029dd150026dd00750895068"
               "1000508190129"
               "0315002501750195039102750595019103c0");
    // Several report IDs share one collection. The longest input reports hold 0x20 = 32 bytes and
    // the longest output reports 0x24 = 36, giving 33 and 37.
    addFixture("046D_0A37_0001_000C", 0x000C, 0x0001, 33, 37, 0, true,
               "050c0901a10185011500250109e909ea75019502810209e2950181060900950281030936a1020509190"
               "1290275029501"
               "150125028140c0050c0900150025017501950181038502050c090095108102850309009102850409007"
               "5089524910285"
               "0509009520810285060900952491028507090095208102c0");
    addFixture("046D_B010_0001_000C", 0x000C, 0x0001, 2, 0, 0, true,
               "050c0901a1018503050609201500266400750895018102c0");
    addFixture("046D_B010_0001_FF00", 0xFF00, 0x0001, 7, 7, 0, true,
               "0600ff0901a101851075089506150026ff000901810009019100c0");
    // Two 12-bit values are packed without padding: 8 + 24 + 8 + 8 = 48 bits, so 6 bytes plus the
    // ID. Rounding up per item and not per report would give a wrong length.
    addFixture("046D_B010_0002_0001", 0x0001, 0x0002, 7, 0, 0, true,
               "05010902a10185020901a100050919012908150025017501950881020501093009311601f826ff07750"
               "c950281060938"
               "1581257f750895018106050c0a3802750895018106c0c0");
    addFixture("046D_B010_0002_FF00", 0xFF00, 0x0002, 20, 20, 0, true,
               "0600ff0902a101851175089513150026ff000902810009029100c0");
    addFixture("046D_B010_0006_0001", 0x0001, 0x0006, 9, 2, 0, true,
               "05010906a101850475019508050719e029e715002501810295017508810395057501050819012905910"
               "2950175039103"
               "95067508150026ff000507190029ff8100c0");
    addFixture("046D_C077_0002_0001", 0x0001, 0x0002, 5, 0, 0, false,
               "05010902a1010901a1000509190129031500250195087501810205010930093109381581257f7508950"
               "38106c0c0");
    addFixture("046D_C283_0004_0001", 0x0001, 0x0004, 8, 9, 0, false,
               "05010904a1010900a1020901a10009300931150026ff00350046ff007508950281020600ff090115002"
               "50f7504950181"
               "0205010939150025073500463b0165147504950181420935150026ff00350046ff00750895018102c00"
               "5091901290715"
               "0025017501950745006500810275019501810305010936150026ff00350046ff007508950181020600f"
               "f0901150026ff"
               "00750895018102c00900a1020902150026ff00750895089102c0c0");
    addFixture("046D_C52F_0001_000C", 0x000C, 0x0001, 5, 0, 0, true,
               "050c0901a1018503751095021501268c0219012a8c028100c0");
    addFixture("046D_C52F_0001_FF00", 0xFF00, 0x0001, 7, 7, 0, true,
               "0600ff0901a101851075089506150026ff000901810009019100c0");
    addFixture("046D_C52F_0002_0001", 0x0001, 0x0002, 9, 0, 0, false,
               "05010902a1010901a10005091901291015002501951075018102050116018026ff7f751095020930093"
               "181061581257f"
               "7508950109388106050c0a380295018106c0c0");
    addFixture("046D_C52F_0002_FF00", 0xFF00, 0x0002, 20, 20, 0, true,
               "0600ff0902a101851175089513150026ff000902810009029100c0");
    addFixture("046D_C534_0001_000C", 0x000C, 0x0001, 5, 0, 0, true,
               "050c0901a1018503751095021501268c0219012a8c028100c0");
    addFixture("046D_C534_0001_FF00", 0xFF00, 0x0001, 7, 7, 0, true,
               "0600ff0901a101851075089506150026ff000901810009019100c00600ff0901a101851075089506150"
               "026ff00090181"
               "0009019100c0");
    // The same collection appears twice, both times with report ID 2. One holds 16 + 24 + 8 + 8 =
    // 56 bits, so 7 + 1 = 8; adding the second to it would give 15.
    addFixture(
        "046D_C534_0002_0001", 0x0001, 0x0002, 8, 0, 0, true,
        "05010902a10185020901a1000509190129101500250195107501810205011601f826ff07750c95020930093181"
        "061581"
        "257f7508950109388106050c0a380295018106c0c005010902a10185020901a100050919012910150025019510"
        "750181"
        "0205011601f826ff07750c95020930093181061581257f7508950109388106050c0a380295018106c0c0");
    addFixture("046D_C534_0002_FF00", 0xFF00, 0x0002, 20, 20, 0, true,
               "0600ff0902a101851175089513150026ff000902810009029100c0");
    addFixture("046D_C534_0006_0001", 0x0001, 0x0006, 9, 2, 0, false,
               "05010906a101050719e029e715002501750195088102810395050508190129059102950175039101950"
               "67508150026a4"
               "00050719002aa4008100c0");
    // Two data bits and six constant bits fill one byte, so padding counts towards the length.
    addFixture("046D_C534_0080_0001", 0x0001, 0x0080, 2, 0, 0, true,
               "05010980a10185047502950115012503098209810983816075068103c0");
    addFixture("047F_C056_0001_000C", 0x000C, 0x0001, 33, 37, 0, true,
               "050c0901a10185011500250109e909ea750195028106950681018502050c09009510810285040900750"
               "8952491028505"
               "09009520810285060900952491028507090095208102c0");
    // The feature length comes from report 0x1b, whose items add up to 2 + 1 + 1 + 4 + 6 + 2 = 16
    // bits, so 2 + 1 = 3.
    addFixture("047F_C056_0003_FFA0", 0xFFA0, 0x0003, 33, 33, 3, true,
               "06a0ff0903a1018503093075089520910285030930750895208102851409b109b209b509b709b315002"
               "5017501950581"
               "06950381018515098c150027ffff00007510950181228519098d098f099e09dc1500250175019504912"
               "209d209d91500"
               "250175019502910695029101851a09b51500250175019501912295079101851b09cf09b575019502b12"
               "209de75019501"
               "b12309d89501b1229504b101090909170918091e0920092a75019506b1229502b101851f099c7501950"
               "1810695078101"
               "c0");
    addFixture("047F_C056_0005_000B", 0x000B, 0x0005, 2, 2, 0, true,
               "050b0905a101850815002501092f7501950181060920092175019502812295058101050885090909950"
               "1912295079101"
               "851709179501912295079101851809189501912295079101851e091e950191229507910185200920950"
               "1912295079101"
               "852a092a9501912295079101c0");
    // The feature report has 0x5a = 90 bytes and no report ID, yet its length is 91, because the
    // ID byte is counted for unnumbered reports too.
    addFixture("1532_00A3_0002_0001", 0x0001, 0x0002, 9, 0, 91, false,
               "05010902a1010901a100050919012905150025017501950581027501950381030600ff0940750895021"
               "581257f810205"
               "0109381581257f7508950181060930093116008026ff7f751095028106c00600ff09021500250175089"
               "55ab101c09405"
               "010902a1010901a100050919012905150025017501950581027501950381030600ff094075089502158"
               "1257f81020501"
               "09381581257f7508950181060930093116008026ff7f751095028106c00600ff0902150025017508955"
               "ab101c0");
    // Usage 0 is a legal value for a collection and must not be read as "no usage". The longest
    // reports here have 26 * 16 bits of input, 94 bytes of output and 32 bytes of feature data,
    // which gives 53, 95 and 33.
    addFixture("17CC_1130_0000_FF01", 0xFF01, 0x0000, 53, 95, 33, true,
               "0601ff0900a1010901a102850109030903090309031500250f750495048102090209020902090209020"
               "9020902090209"
               "02090209020902090209020902090209020902090209020902090209020902090209020902090209020"
               "9020902090209"
               "02090209020902090209020902090209020902090209020902090209020902150025017501953081020"
               "90b090b090b09"
               "0b090b090b090b090b15002501750195088102c00902a10285020904090409040904090409040904090"
               "4090409040904"
               "0904090409040904090409040904090409040904090409040904090409040904150026ff0f7510951a8"
               "102c00980a102"
               "85800981098109810981098109810981098109810981098109810981098109810981098109810981098"
               "1098109810981"
               "09810981098109810981098109810981098109810981098109810981098109810981098109810981098"
               "1098109810981"
               "09810981098109810981098109810981098109810981098109810981098109810981098109810981098"
               "1098109810981"
               "09810981098109810981098109810981098109810981098109810981098109810981098109810981098"
               "1098109811500"
               "257f955e75089102c00980a102858109810981098109810981098109810981098109810981098109810"
               "9810981098109"
               "81098109810981098109810981098109810981098109810981098109810981098109810981098109810"
               "9810981098115"
               "00257f952875089102c009d0a10285d009d1150026ff0075089520b182c009d0a10285d109d1150026f"
               "f0075089520b1"
               "82c009d0a10285d209d1150026ff0075089520b182c009d0a10285d309d1150026ff0075089520b182c"
               "009d0a10285d4"
               "09d1150026ff0075089520b182c009d0a10285d509d1150026ff0075089520b182c009d0a10285d609d"
               "1150026ff0075"
               "089520b182c009d0a10285d809d1150026ff0075089520b182c009d0a10285d909d1150026ff0075089"
               "520b182c009d0"
               "a10285f109d1150026ff0075089502b182c009d0a10285f309d11500257f75089502b182c0c0");
}

// Compares the parser with the measured values. A descriptor may hold further collections, but the
// lengths of the device are those of the first one.
void TestReportDescriptor::realDevices()
{
    QFETCH(QByteArray, hex);
    QFETCH(int, usagePage);
    QFETCH(int, usage);
    QFETCH(HidReportLengths, expected);
    QFETCH(bool, numbered);

    const HidReportDescriptorInfo info = parseHex(hex.constData());
    QVERIFY(!info.malformed);
    QCOMPARE(info.numberedReports, numbered);
    // front() on an empty vector is undefined, so this check has to come before the comparisons
    // below.
    QVERIFY(!info.collections.empty());
    // The measured collection is the first one of every one of these devices.
    QCOMPARE(int(info.collections.front().usagePage), usagePage);
    QCOMPARE(int(info.collections.front().usage), usage);
    QCOMPARE(info.deviceLengths(), expected);
}

// Synthetic descriptors, one counting rule each.
void TestReportDescriptor::countingRules_data()
{
    // Items are written as a prefix byte followed by little-endian data. In the first row "968000"
    // sets the count to 0x0080 = 128 and "960402" sets it to 0x0204 = 516, hence 129 and 517.
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<HidReportLengths>("expected");
    QTest::addColumn<bool>("numbered");

    // Vendor page, 128 data bytes in, 516 out, no report IDs.
    QTest::newRow("korvex layout")
        << QByteArray("0600ff0901a101150026ff0075089680000901810296040209019102c0")
        << lengths(129, 517, 0) << false;
    QTest::newRow("3 bits round up to one byte")
        << QByteArray("05010902a101750395018102c0") << lengths(2, 0, 0) << false;
    QTest::newRow("9 bits round up to two bytes")
        << QByteArray("a101750195098102c0") << lengths(3, 0, 0) << false;
    QTest::newRow("input, output, feature counted apart")
        << QByteArray("a101750895028102950391029504b102c0") << lengths(3, 4, 5) << false;
    // The three reports have 4, 16 and 2 data bytes. The result is 16 + 1 = 17, not a sum over the
    // IDs. The size of 8 bits is given once and stays in force for the later reports.
    QTest::newRow("longest numbered report wins")
        << QByteArray("a1018501750895048102850295108102850395028102c0") << lengths(17, 0, 0)
        << true;
    // 24 + 5 + 3 = 32 bits make 4 bytes, plus one for the ID. The last 3 bits are a constant item.
    QTest::newRow("items of one report ID add up, padding included")
        << QByteArray("a101850575089503810275019505810295038103c0") << lengths(5, 0, 0) << true;
    // Report 1 has 7 input bytes and report 2 has 63 output bytes, so input must be 8 and output
    // 64, with neither kind affecting the other.
    QTest::newRow("report ID applies per kind")
        << QByteArray("a10185017508950781028502953f9102c0") << lengths(8, 64, 0) << true;
    // Inside the push the input is 3 * 16 bits = 6 bytes, so 7. After the pop 4 * 8 bits apply
    // again and the output is 5; without the restore it would be 7 as well.
    QTest::newRow("pop restores size and count")
        << QByteArray("a10175089504a4751095038102b49102c0") << lengths(7, 5, 0) << false;
    // Report 2 gets 8 bytes inside the push. The last input has 2 bytes and belongs to report 1
    // again, so the longest is 8 + 1 = 9. Were the ID not restored, it would add to report 2 and
    // give 11.
    QTest::newRow("pop restores report ID")
        << QByteArray("a101850175089502a4850295088102b48102c0") << lengths(9, 0, 0) << true;
    // The long item announces two data bytes, 95 7f. Read as an ordinary item they would set the
    // count to 127 and the length to 128.
    QTest::newRow("long item skipped whole")
        << QByteArray("a10175089502fe0210957f8102c0") << lengths(3, 0, 0) << false;
    QTest::newRow("local and other global items add nothing")
        << QByteArray("a10109301500257f3500457f55006500750895018102a102c0c0") << lengths(2, 0, 0)
        << false;
    // 2 bytes in one inner collection and 3 in the other make one unnumbered report of 5 bytes, so
    // 6 with the ID byte.
    QTest::newRow("nested collections count in their top-level collection")
        << QByteArray("a101a100750895028102c0a10295038102c0c0") << lengths(6, 0, 0) << false;
    // The ID byte is added only to a kind that has data. Without any the length is 0 and not 1.
    QTest::newRow("collection without reports")
        << QByteArray("05010902a101c0") << lengths(0, 0, 0) << false;
}

void TestReportDescriptor::countingRules()
{
    QFETCH(QByteArray, hex);
    QFETCH(HidReportLengths, expected);
    QFETCH(bool, numbered);

    const HidReportDescriptorInfo info = parseHex(hex.constData());
    QVERIFY(!info.malformed);
    // Nested collections don't get entries of their own, so each of these rows gives exactly one.
    QCOMPARE(info.collections.size(), size_t(1));
    QCOMPARE(info.numberedReports, numbered);
    QCOMPARE(info.deviceLengths(), expected);
}

void TestReportDescriptor::firstTopLevelCollectionNamesTheDevice()
{
    // Vendor collection with 63-byte report 1, then a consumer collection whose
    // report also uses ID 1 but is 2 bytes long.
    const char *vendor = "0600ff0901a10185017508953f8102c0";
    const char *consumer = "050c0901a1018501751095018102c0";

    // The joined array is a temporary that lives to the end of this statement, which is long
    // enough because parseHex() keeps no pointer into it.
    const HidReportDescriptorInfo info = parseHex((QByteArray(vendor) + consumer).constData());
    QVERIFY(!info.malformed);
    QVERIFY(info.numberedReports);
    QCOMPARE(info.collections.size(), size_t(2));
    QCOMPARE(info.collections[0].usagePage, uint16_t(0xFF00));
    QCOMPARE(info.collections[0].usage, uint16_t(0x0001));
    // 63 data bytes and the ID byte. If report 1 were shared by the two collections, it would come
    // to 63 + 2 + 1 = 66.
    QCOMPARE(info.collections[0].lengths, lengths(64, 0, 0));
    // Report ID 1 of the second collection is counted apart from the first's.
    QCOMPARE(info.collections[1].usagePage, uint16_t(0x000C));
    QCOMPARE(info.collections[1].usage, uint16_t(0x0001));
    QCOMPARE(info.collections[1].lengths, lengths(3, 0, 0));
    QCOMPARE(info.deviceLengths(), lengths(64, 0, 0));

    const HidReportDescriptorInfo swapped = parseHex((QByteArray(consumer) + vendor).constData());
    // With the order reversed the short report gives the device its length, so position decides
    // and not size.
    QCOMPARE(swapped.deviceLengths(), lengths(3, 0, 0));
}

// The data bytes 02 00 0d 00 are 0x000D0002 in little-endian order: the upper half is the page and
// the lower half the usage. The page in the Usage item takes precedence over the current global
// one.
void TestReportDescriptor::collectionUsageFromFourByteUsage()
{
    // Usage page 1 is current, but the four-byte Usage names page 0x000D usage 2.
    const HidReportDescriptorInfo info = parseHex("05010b02000d00a101750895018102c0");
    QCOMPARE(info.collections.size(), size_t(1));
    QCOMPARE(info.collections[0].usagePage, uint16_t(0x000D));
    QCOMPARE(info.collections[0].usage, uint16_t(0x0002));
}

void TestReportDescriptor::capsCarryDeviceLengths()
{
    // The counts are 0x80, 0xff and 0x10, so 128 + 1, 255 + 1 and 16 + 1. The middle one also
    // shows that a one-byte count is unsigned.
    const korvex::HidCaps caps = parseHex("0600ff0901a10175089580810295ff91029510b102c0").caps();
    QCOMPARE(caps.InputReportByteLength, uint16_t(129));
    QCOMPARE(caps.OutputReportByteLength, uint16_t(256));
    QCOMPARE(caps.FeatureReportByteLength, uint16_t(17));

    // The descriptor ends after the prefix of a count item. The input item before it was complete,
    // but the caps still come out as zero.
    const korvex::HidCaps broken = parseHex("0600ff0901a10175089580810295").caps();
    QCOMPARE(broken.InputReportByteLength, uint16_t(0));
    QCOMPARE(broken.OutputReportByteLength, uint16_t(0));
    QCOMPARE(broken.FeatureReportByteLength, uint16_t(0));
}

void TestReportDescriptor::malformed_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<bool>("malformed");
    // The number of collections is checked for damaged descriptors too: what was opened before the
    // error stays listed, and a collection needs no end item for that.
    QTest::addColumn<int>("collections");

    // An empty descriptor is not an error; it simply has no collections.
    QTest::newRow("zero length") << QByteArray() << false << 0;
    QTest::newRow("one-byte data cut off") << QByteArray("a10175") << true << 1;
    QTest::newRow("four-byte data cut off") << QByteArray("a10197ffff") << true << 1;
    // The report and its collection are complete, yet a single stray prefix byte after them makes
    // the whole descriptor malformed.
    QTest::newRow("cut after a complete report") << QByteArray("a101750895028102c005") << true << 1;
    // A long item needs a size byte and a tag byte after fe, and here the tag is missing. In the
    // next row the header is whole, but 5 data bytes are announced and 2 are there.
    QTest::newRow("long item header cut off") << QByteArray("a101fe05") << true << 1;
    QTest::newRow("long item data cut off") << QByteArray("a101fe05100102") << true << 1;
    QTest::newRow("long item size byte only") << QByteArray("fe") << true << 0;
    QTest::newRow("pop without push") << QByteArray("a101b4750895018102c0") << true << 1;
    // The error comes before the collection opens and one collection is still expected, so parsing
    // goes on after this kind of error and just remembers it.
    QTest::newRow("end collection without collection")
        << QByteArray("c0a101750895018102c0") << true << 1;
    // The HID standard reserves report ID 0.
    QTest::newRow("report ID 0") << QByteArray("a1018500750895018102c0") << true << 1;
    // The two-byte item 86 00 01 holds 256, which doesn't fit the single byte that carries an ID.
    // Cut to 8 bits it would look like the reserved 0.
    QTest::newRow("report ID 256") << QByteArray("a101860001750895018102c0") << true << 1;
    // Each a4 byte is one push. One more than kMaxGlobalStackDepth is an error, while the next row
    // shows that exactly the limit is accepted, even if the pushes are left unpopped.
    QTest::newRow("push nested too deep")
        << (QByteArray("a101") + QByteArray(int(korvex::kMaxGlobalStackDepth) + 1, '\xa4').toHex()
            + "750895018102c0")
        << true << 1;
    QTest::newRow("push nested to the limit")
        << (QByteArray("a101") + QByteArray(int(korvex::kMaxGlobalStackDepth), '\xa4').toHex()
            + "750895018102c0")
        << false << 1;
}

void TestReportDescriptor::malformed()
{
    QFETCH(QByteArray, hex);
    QFETCH(bool, malformed);
    QFETCH(int, collections);

    const HidReportDescriptorInfo info = parseHex(hex.constData());
    QCOMPARE(info.malformed, malformed);
    QCOMPARE(int(info.collections.size()), collections);
    // The lengths are zero even in rows with readable items, so callers of deviceLengths() don't
    // get a half-read result.
    if (malformed) {
        // A descriptor that could not be read sanely gives the device no reports.
        QCOMPARE(info.deviceLengths(), lengths(0, 0, 0));
    }
}

void TestReportDescriptor::hugeCountsSaturate_data()
{
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<int>("input");

    // Size and count are both 2^32 - 1. Their product just fits in 64 bits, but the sum of two
    // such products doesn't, so the running total has to saturate as well as the final length.
    QTest::newRow("largest size and count, three times")
        << QByteArray("a10177ffffffff97ffffffff810281028102c0") << 65535;
    // 0xffff = 65535 data bytes plus the ID byte are 65536, which would wrap to 0 in 16 bits. The
    // two rows below have 65534 and 65533 data bytes and so reach 65535 and 65534 without being
    // clamped.
    QTest::newRow("65536 bytes saturate, do not wrap")
        << QByteArray("a101750896ffff8102c0") << 65535;
    QTest::newRow("65535 bytes fit") << QByteArray("a101750896feff8102c0") << 65535;
    QTest::newRow("65534 bytes fit") << QByteArray("a101750896fdff8102c0") << 65534;
}

void TestReportDescriptor::hugeCountsSaturate()
{
    QFETCH(QByteArray, hex);
    QFETCH(int, input);

    const HidReportDescriptorInfo info = parseHex(hex.constData());
    // Exceeding the range is not treated as damage: the descriptor stays valid and its length is
    // clamped.
    QVERIFY(!info.malformed);
    QCOMPARE(int(info.deviceLengths().input), input);
}

void TestReportDescriptor::neverReadsPastLength()
{
    // The bytes after len would make a 128-byte report if they were read.
    const QByteArray all = QByteArray::fromHex("a10175089502810295808102c0");
    const size_t len = 9; // ends inside the Report Count item
    // Copies the first 9 bytes into a buffer of exactly that size, so a read beyond len would
    // leave the allocation, where a memory checker can see it.
    const std::vector<uint8_t> exact(all.constBegin(), all.constBegin() + len);

    const HidReportDescriptorInfo info = parseReportDescriptor(exact.data(), exact.size());
    QVERIFY(info.malformed);
    QCOMPARE(info.collections.size(), size_t(1));
    // The collection itself keeps what was read before the cut, 2 bytes plus the ID, although
    // deviceLengths() gives zeros for a malformed descriptor.
    QCOMPARE(info.collections[0].lengths, lengths(3, 0, 0));

    // A null pointer is treated like an empty descriptor even though the length says 16, so the
    // length alone must not lead to a read.
    const HidReportDescriptorInfo none = parseReportDescriptor(nullptr, 16);
    QVERIFY(none.collections.empty());
    QVERIFY(!none.numberedReports);
}

// Parsing works on bytes in memory, so no application object is created.
QTEST_APPLESS_MAIN(TestReportDescriptor)

#include "tst_report_descriptor.moc"
