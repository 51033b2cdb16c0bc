// Passes everything to another backend and counts the handles that are open,
// so that a test can see what was still open when the HID controller let go of
// the backend (its destructor drops the change handler first).
#pragma once

#include <atomic>
#include <memory>

#include "device/hid_backend.h"

namespace korvex {

class HandleCountingBackend final : public HidBackend {
public:
    explicit HandleCountingBackend(HidBackend &inner) : inner_(inner) {}

    int openHandles() const { return open_.load(); }
    // Handles open when the change handler was last removed; -1 before that.
    int openAtHandlerRemoval() const { return openAtRemoval_; }

    std::vector<HidDeviceInfo> enumerate() override { return inner_.enumerate(); }
    void setChangeHandler(std::function<void()> handler) override
    {
        if (!handler)
            openAtRemoval_ = open_.load();
        inner_.setChangeHandler(std::move(handler));
    }
    Result<std::unique_ptr<HidHandle>> open(const QString &path) override
    {
        Result<std::unique_ptr<HidHandle>> handle = inner_.open(path);
        if (!handle.value)
            return handle;
        return std::unique_ptr<HidHandle>(std::make_unique<Handle>(std::move(handle.value), open_));
    }

private:
    class Handle final : public ForwardingHidHandle {
    public:
        Handle(std::unique_ptr<HidHandle> inner, std::atomic<int> &count)
            : ForwardingHidHandle(std::move(inner)), count_(count)
        {
            ++count_;
        }
        ~Handle() override { --count_; }

    private:
        std::atomic<int> &count_;
    };

    HidBackend &inner_;
    std::atomic<int> open_{0};
    int openAtRemoval_ = -1;
};

} // namespace korvex
