/*
 * Builds the name in two steps, first the base name and then the serial number, each with its own
 * empty case.
 */
#include "service/core/unit_words.h"

namespace korvex {

namespace {

QString hex4(uint16_t v)
{
    // Upper-cased first and then padded with zeros: 0x4B gives "004B".
    return QStringLiteral("%1").arg(QString::number(v, 16).toUpper(), 4, QLatin1Char('0'));
}

} // namespace

QString unitDisplayName(const HidDeviceInfo &info)
{
    QString name = info.productName;
    if (name.isEmpty())
        name = QStringLiteral("Device VID=%1 PID=%2")
                   .arg(hex4(info.attributes.VendorID), hex4(info.attributes.ProductID));
    if (!info.serialNumber.isEmpty())
        name += QStringLiteral(" (Serial=%1)").arg(info.serialNumber);
    return name;
}

} // namespace korvex
