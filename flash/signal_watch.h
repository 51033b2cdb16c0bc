// SIGINT and SIGTERM as events of the main thread's event loop: the signals
// are blocked (before any thread starts, so every thread inherits the mask)
// and read from a signalfd that a QSocketNotifier watches. Nothing runs in a
// signal handler.
#pragma once

#include <functional>
#include <memory>

#include <QString>

class QSocketNotifier;

namespace korvex::flash {

class SignalWatch {
public:
    // Blocks SIGINT and SIGTERM for the calling thread (and the threads it
    // starts later) and opens the descriptor. Call before starting threads.
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    bool ok() const { return fd_ >= 0; }
    QString error() const { return error_; }

    // Starts watching (needs a QCoreApplication); onSignal gets the signal
    // number, once per signal delivered.
    void watch(std::function<void(int signalNumber)> onSignal);

private:
    int fd_ = -1;
    QString error_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(int)> onSignal_;
};

} // namespace korvex::flash
