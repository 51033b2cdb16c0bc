#include "sim/fake_korvex_device.h"

namespace korvex {

FakeKorvexDevice::FakeKorvexDevice(FakeHidBackend &backend, uint16_t productId)
    : backend_(backend), setup_(korvexDeviceSetup(productId)),
      model_(std::make_unique<KorvexDeviceModel>())
{
}

FakeKorvexDevice::~FakeKorvexDevice() { unplug(); }

QString FakeKorvexDevice::plug()
{
    if (plugged_)
        return path_;
    model_->reconnect();
    FakeDeviceSetup devSetup = setup_;
    devSetup.responder = [this](const uint8_t *data, size_t len) { return respond(data, len); };
    writeErrorArmed_ = model_->nextWriteFails();
    if (writeErrorArmed_)
        devSetup.writeError = writeErrorCode_;
    lastWritten_.clear();
    path_ = backend_.plug(std::move(devSetup));
    plugged_ = true;
    return path_;
}

void FakeKorvexDevice::unplug()
{
    if (!plugged_)
        return;
    lastWritten_ = backend_.written(path_);
    plugged_ = false;
    backend_.unplug(path_);
}

void FakeKorvexDevice::applyFaults()
{
    if (!plugged_)
        return;
    const bool fail = model_->nextWriteFails();
    if (fail == writeErrorArmed_)
        return;
    backend_.setWriteError(path_, fail ? writeErrorCode_ : setup_.writeError);
    writeErrorArmed_ = fail;
}

std::vector<std::vector<uint8_t>> FakeKorvexDevice::written() const
{
    return plugged_ ? backend_.written(path_) : lastWritten_;
}

std::vector<FakeReply> FakeKorvexDevice::respond(const uint8_t *data, size_t len)
{
    // Runs inside the backend's write, unlocked, on the writing thread.
    const ModelResponse resp = model_->handleOutputReport(data, len);
    std::vector<FakeReply> replies;
    replies.reserve(resp.replies.size());
    for (const ModelReply &r : resp.replies)
        replies.push_back(FakeReply{std::vector<uint8_t>(r.data.begin(), r.data.end()), r.delayMs});

    if (resp.unplug) {
        // The device vanishes as soon as it has taken this report: the write
        // itself still succeeds, no reply follows.
        unplug();
        return {};
    }
    // Arm (or disarm) the write error for the next write the model refuses.
    applyFaults();
    return replies;
}

} // namespace korvex
