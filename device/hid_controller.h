// The HID controller: follows devices as they come and go, hands them out to
// procedures (check-out / check-in) and delivers input reports on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>

#include "device/error.h"
#include "device/hid_backend.h"

namespace korvex {

class HidController;
class ReportReader;

// One HID device known to the controller. Owned by the controller; a device that
// is removed while checked out stays alive (absent) until it is checked in.
class HidDevice {
public:
    // Input-report handler: report ID, the bytes after it and their count
    // (input report length - 1). Called on the UI thread, one report at a time.
    using DataHandler =
        std::function<void(HidDevice &dev, uint8_t reportId, const uint8_t *data, uint16_t size)>;

    ~HidDevice();

    const HidAttributes &Attributes() const { return info_.attributes; }
    const HidCaps &Caps() const { return info_.caps; }
    QString ProductName() const { return info_.productName; }
    QString VendorName() const { return info_.vendorName; }
    QString SerialNumber() const { return info_.serialNumber; }
    bool HasReadWriteAccess() const { return info_.hasReadWriteAccess; }
    bool IsPluggedIn() const { return pluggedIn_; }
    bool IsCheckedOut() const { return checkedOut_; }
    const QString &Path() const { return info_.path; }
    // The backend's name of this device (see HidDeviceInfo::instance) and its bus.
    const QString &Instance() const { return info_.instance; }
    uint16_t Bus() const { return info_.bus; }
    // Everything the backend listed about the device.
    const HidDeviceInfo &Info() const { return info_; }
    bool NumberedReports() const { return info_.numberedReports; }

    // Writes the first count bytes of buf as one output report. Only a checked-out
    // device with read-write access can be written. On failure returns false and
    // LastError() holds the errno-style code.
    bool WriteFile(const uint8_t *buf, uint32_t count, uint32_t &written);
    uint32_t LastError() const { return lastError_; }

    // Binds the input-report handler. A bound handler on a checked-out, readable
    // device runs the reader; an empty handler stops it.
    void SetOnData(DataHandler handler);
    bool HasOnData() const { return static_cast<bool>(onData_); }

    // String descriptor idx (1..255) and the language list: empty when the device
    // cannot be opened or the platform cannot serve the request.
    QString DeviceString(int idx);
    std::vector<uint16_t> LanguageIds();

private:
    friend class HidController;
    friend class ReportReader;
    HidDevice(HidController &ctl, HidDeviceInfo info);

    void startReader();
    void stopReader();
    void deliver(const std::vector<uint8_t> &report); // UI thread

    HidController &ctl_;
    HidDeviceInfo info_;
    bool pluggedIn_ = true;
    bool checkedOut_ = false;
    uint32_t lastError_ = 0;
    uint32_t openError_ = 0; // why the writer handle could not be opened
    DataHandler onData_;
    std::unique_ptr<HidHandle> writer_;
    std::unique_ptr<ReportReader> reader_;
};

class HidController : public QObject {
    Q_OBJECT
public:
    // The first scan is scheduled on the event loop (it runs after the window is
    // shown); later scans follow the backend's change notifications.
    explicit HidController(HidBackend &backend, QObject *parent = nullptr);
    ~HidController() override;

    // Events, bound by the window.
    std::function<void(HidDevice &)> OnArrival;
    std::function<void(HidDevice &)> OnRemoval;
    std::function<bool(HidDevice &, int idx)> OnEnumerate;
    std::function<void(HidDevice &, uint32_t error)> OnDeviceDataError;

    // Binds the device-change handler. Binding the handler already bound (same
    // key) does nothing; binding a different one makes the controller scan now
    // (before the first scan has run, that queued first scan reports instead).
    void SetOnDeviceChange(std::function<void()> handler, const void *key);

    // Takes the first listed device with these IDs that is present and not checked
    // out. Starts its reader if a data handler is bound. Fails with NoDevice
    // when there is none, and with DeviceChanged (nothing written, a scan
    // queued) when that device's node now belongs to another device.
    Result<HidDevice *> CheckOut(uint16_t vendorId, uint16_t productId);
    // CheckOut as true with the device, or false and no device.
    bool CheckOutByID(HidDevice *&dev, uint16_t vendorId, uint16_t productId);
    // Narrows CheckOutByID to the devices the filter accepts; the others are
    // passed over as if they were not listed. An empty filter lifts it.
    using CheckOutFilter = std::function<bool(const HidDeviceInfo &)>;
    void SetCheckOutFilter(CheckOutFilter filter) { checkOutFilter_ = std::move(filter); }
    // Stops and joins the reader, closes the device, frees it (present) or
    // releases it (absent); sets dev to nullptr.
    void CheckIn(HidDevice *&dev);
    // Calls OnEnumerate for each present device in list order until it says false.
    void Enumerate();

    // Compares the devices present with the list (arrivals, removals, device
    // change). Runs from the event loop; exposed for tests.
    void Scan();

    // Devices in list order, absent checked-out ones included.
    std::vector<HidDevice *> Devices() const;
    HidBackend &Backend() { return backend_; }

private:
    friend class HidDevice;
    void requestScan();
    // One scan's two halves; each returns whether it reported a device.
    bool reportRemovals(const std::vector<HidDeviceInfo> &present);
    bool reportArrivals(const std::vector<HidDeviceInfo> &present);
    // Takes the new access and strings of the devices that stayed.
    bool refreshKnown(const std::vector<HidDeviceInfo> &present);

    HidBackend &backend_;
    std::vector<std::unique_ptr<HidDevice>> devices_;
    std::function<void()> onDeviceChange_;
    const void *onDeviceChangeKey_ = nullptr;
    bool firstScanDone_ = false;
    bool scanning_ = false;
    bool scanPending_ = false;
    CheckOutFilter checkOutFilter_;
};

// The procedures' check-out: the first free device with these IDs, kept only
// if its input report is inputReportBytes long (compared as whole numbers, so
// a length of 0 never matches); otherwise it is checked in again. nullptr if
// none, with why. The procedures ask for kKorvexInputReportBytes.
Result<HidDevice *> checkOutWithInputLength(HidController &ctl, uint16_t vendorId,
                                            uint16_t productId, uint32_t inputReportBytes);

} // namespace korvex
