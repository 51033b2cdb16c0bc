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

// While one lives, the stop signals that are watched act at once by their
// default action in the calling thread: for the stages that send nothing
// (reading the release, the keys and the policy, release create and show),
// where a signal must not wait for the event loop. A signal already pending
// ends the process as it is made. Signals inherited as ignored stay ignored.
class StopSignalsEndAtOnce {
public:
    StopSignalsEndAtOnce();
    ~StopSignalsEndAtOnce();
    StopSignalsEndAtOnce(const StopSignalsEndAtOnce &) = delete;
    StopSignalsEndAtOnce &operator=(const StopSignalsEndAtOnce &) = delete;

private:
    unsigned unblocked_ = 0; // the signals unblocked here, as bits
};

} // namespace korvex::flash
