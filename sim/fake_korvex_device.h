// A Korvex device in the in-process fake backend, driven by KorvexDeviceModel:
// every output report goes to the model, its replies come back with the model's
// delays, refused writes become write errors (armed before the write that the
// model refuses) and "unplug after N commands" removes the device inside the
// write that took the last command: that write still succeeds, nothing answers.
//
//   FakeHidBackend backend(&clock);
//   FakeKorvexDevice dev(backend);          // declare after the backend
//   dev.model().faults().replyDelayMs = 5;
//   dev.plug();
//   ... run a procedure ...
//   QCOMPARE(dev.model().flash(FlashPart::Part1), image);
#pragma once

#include <cstdint>
#include <memory>

#include <QString>

#include "sim/fake_hid_backend.h"
#include "sim/korvex_device_model.h"

namespace korvex {

class FakeKorvexDevice {
public:
    // The device is not plugged yet: adjust devSetup() and model() first, then plug().
    explicit FakeKorvexDevice(FakeHidBackend &backend, uint16_t productId = kKorvexProductIdA);
    // Unplugs the device if it is still present. Destroy it before the backend.
    ~FakeKorvexDevice();
    FakeKorvexDevice(const FakeKorvexDevice &) = delete;
    FakeKorvexDevice &operator=(const FakeKorvexDevice &) = delete;

    // Identity, report lengths, strings. Changes take effect at the next plug().
    FakeDeviceSetup &devSetup() { return setup_; }
    KorvexDeviceModel &model() { return *model_; }
    const KorvexDeviceModel &model() const { return *model_; }

    // Plugs the device into the backend (again, after an unplug) and returns its
    // path. The model keeps its state across plugs.
    QString plug();
    void unplug();
    bool isPlugged() const { return plugged_; }
    QString path() const { return path_; } // empty while never plugged

    // The errno code of a refused write (default EIO).
    void setWriteErrorCode(uint32_t code) { writeErrorCode_ = code; }
    // Re-applies the model's write-failure fault after faults() changed while
    // the device is plugged (plug() and every write apply it by themselves).
    void applyFaults();

    // Every output report the backend saw written to this device (also after an
    // unplug: the list of the last plug).
    std::vector<std::vector<uint8_t>> written() const;

private:
    std::vector<FakeReply> respond(const uint8_t *data, size_t len);

    FakeHidBackend &backend_;
    FakeDeviceSetup setup_;
    std::unique_ptr<KorvexDeviceModel> model_;
    QString path_;
    bool plugged_ = false;
    bool writeErrorArmed_ = false;
    uint32_t writeErrorCode_ = 5; // EIO
    std::vector<std::vector<uint8_t>> lastWritten_;
};

} // namespace korvex
