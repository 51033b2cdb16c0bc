// Plain value types shared by the HID layer and its users.
#pragma once

#include <cstdint>
#include <vector>

#include <QString>

namespace korvex {

constexpr uint16_t kKorvexVendorId = 0x04B4;
constexpr uint16_t kKorvexProductIdA = 0x00F8;
constexpr uint16_t kKorvexProductIdB = 0x00F9;

struct HidAttributes {
    uint16_t VendorID = 0;
    uint16_t ProductID = 0;
    uint16_t VersionNumber = 0;
};

// Report lengths in bytes, the report ID byte counted the way Windows counts it
// (always one byte, also for devices without numbered reports). 0 = no such report.
struct HidCaps {
    uint16_t InputReportByteLength = 0;
    uint16_t OutputReportByteLength = 0;
    uint16_t FeatureReportByteLength = 0;
};

// What a backend learns about a device node without keeping it open.
struct HidDeviceInfo {
    QString path;                 // unique key while the device is present
    HidAttributes attributes;
    HidCaps caps;
    bool numberedReports = false; // the report descriptor declares report IDs
    bool hasReadWriteAccess = false;
    QString productName;
    QString vendorName;
    QString serialNumber;
};

// The Korvex identity check of the log and the procedures.
inline bool isKorvexDevice(const HidAttributes &a)
{
    return a.VendorID == kKorvexVendorId
        && (a.ProductID == kKorvexProductIdA || a.ProductID == kKorvexProductIdB);
}

// The input report a Korvex device must have to be used: the report ID byte and
// 128 data bytes.
constexpr uint16_t kKorvexInputReportBytes = 129;

// A Korvex device the procedures can work with: Korvex IDs and input reports
// of kKorvexInputReportBytes.
inline bool isUsableKorvexDevice(const HidDeviceInfo &info)
{
    return isKorvexDevice(info.attributes) && info.caps.InputReportByteLength == kKorvexInputReportBytes;
}

// The operating system's message for an error code (errno on POSIX), with trailing
// blanks, control characters and full stops removed.
QString systemErrorText(uint32_t code);

} // namespace korvex
