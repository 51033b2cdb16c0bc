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
    QString path; // the node to open; a later device may get the same one
    // The backend's name of this device, never given to another one (Linux: the
    // hidraw node's sysfs path, which holds the HID instance "0003:04B4:00F8.000A").
    // Empty when the backend has none; the path then stands for the device.
    QString instance;
    // The kernel's HID instance name ("0003:04B4:00F8.000A"); empty when unknown.
    QString hidInstance;
    // The USB port the device sits in, as the kernel names it ("1-2.3": bus 1,
    // port 2 of the root hub, port 3 of the hub there); empty off USB. Another
    // device plugged into the same port gets the same name.
    QString usbPort;
    uint16_t bus = 0; // the HID bus (0x03 USB, 0x05 Bluetooth, 0x06 virtual); 0 unknown
    HidAttributes attributes;
    HidCaps caps;
    bool numberedReports = false; // the report descriptor declares report IDs
    bool hasReadWriteAccess = false;
    QString productName;
    QString vendorName;
    QString serialNumber;
};

// True when a and b describe the same device: the same instance where both have
// one, else the same path and IDs.
inline bool sameHidDevice(const HidDeviceInfo &a, const HidDeviceInfo &b)
{
    if (!a.instance.isEmpty() || !b.instance.isEmpty())
        return a.instance == b.instance;
    return a.path == b.path && a.attributes.VendorID == b.attributes.VendorID
           && a.attributes.ProductID == b.attributes.ProductID;
}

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
    return isKorvexDevice(info.attributes)
           && info.caps.InputReportByteLength == kKorvexInputReportBytes;
}

// The operating system's message for an error code (errno on POSIX), with trailing
// blanks, control characters and full stops removed.
QString systemErrorText(uint32_t code);

} // namespace korvex
