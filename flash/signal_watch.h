// SIGINT, SIGTERM and SIGHUP as events of the main thread's event loop: the
// signals are blocked (before any thread starts, so every thread inherits the
// mask) and read from a signalfd that a QSocketNotifier watches. Nothing runs
// in a signal handler. A signal this process inherited as ignored stays
// ignored (nohup, a shell's background job). SIGHUP (a closed terminal or
// SSH session) stops like SIGTERM.
//
// After the orderly stop, dieBy() ends the process by the signal itself, with
// its default action, so that a shell loop sees the death by SIGINT and
// stops instead of going on to the next unit.
#pragma once

#include <functional>
#include <memory>

#include <QString>

class QSocketNotifier;

namespace korvex::flash {

class SignalWatch {
public:
    // Blocks the stop signals not ignored (for the calling thread and the
    // threads it starts later) and opens the descriptor. Call before starting
    // threads.
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch &) = delete;
    SignalWatch &operator=(const SignalWatch &) = delete;

    bool ok() const { return fd_ >= 0; }
    QString error() const { return error_; }
    // Whether sig was inherited as ignored (and so is not watched).
    bool ignored(int sig) const;

    // Starts watching (needs a QCoreApplication); onSignal gets the signal
    // number, once per signal delivered.
    void watch(std::function<void(int signalNumber)> onSignal);
    // The first signal delivered; 0 while none has been.
    int firstSignal() const { return first_; }

    // Ends the process by sig with its default action. Returns only if that
    // does not kill it.
    static void dieBy(int sig);

private:
    int fd_ = -1;
    int first_ = 0;
    unsigned ignoredMask_ = 0;
    QString error_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::function<void(int)> onSignal_;
};

} // namespace korvex::flash
