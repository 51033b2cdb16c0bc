/*
 * Takes the stop signals out of asynchronous delivery and hands them to the event loop through a
 * descriptor. SignalWatch blocks them and opens the signalfd, watch() reads it, and dieBy()
 * finally restores the default action. StopSignalsEndAtOnce lifts the block for a scope and puts
 * back exactly what it lifted.
 */
#include "flash/signal_watch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QSocketNotifier>

namespace korvex::flash {

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool inheritedIgnored(int sig)
{
    // A null new action makes sigaction a pure query. An ignored disposition survives exec, which
    // is how it is inherited.
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

SignalWatch::SignalWatch()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        // Ignored signals are kept out of the set, so they are neither blocked nor read. SIGINT,
        // number 2, sets bit 0x4.
        if (inheritedIgnored(sig))
            ignoredMask_ |= 1u << sig;
        else
            sigaddset(&set, sig);
    }
    const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // pthread_sigmask returns the error number instead of setting errno.
    if (rc != 0) {
        error_ = QStringLiteral("cannot block SIGINT, SIGTERM and SIGHUP: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(rc)));
        return;
    }
    // Non-blocking, because the loop in watch() reads until nothing is left.
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0)
        error_ = QStringLiteral("signalfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
}

SignalWatch::~SignalWatch()
{
    // The notifier must go before the descriptor it watches is closed.
    notifier_.reset();
    if (fd_ >= 0)
        close(fd_);
}

bool SignalWatch::ignored(int sig) const
{
    // The range check keeps the shift within the mask's 32 bits.
    return sig > 0 && sig < 32 && (ignoredMask_ & (1u << sig)) != 0;
}

void SignalWatch::watch(std::function<void(int)> onSignal)
{
    if (fd_ < 0)
        return;
    onSignal_ = std::move(onSignal);
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
        signalfd_siginfo info;
        while (read(fd_, &info, sizeof info) == ssize_t(sizeof info)) {
            // Stored before the callback runs, so firstSignal() is already valid inside it.
            if (first_ == 0)
                first_ = int(info.ssi_signo);
            if (onSignal_)
                onSignal_(int(info.ssi_signo));
        }
    });
}

void SignalWatch::dieBy(int sig)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    // Raised while still blocked, it is delivered the moment it is unblocked.
    raise(sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignalsEndAtOnce::StopSignalsEndAtOnce()
{
    sigset_t blocked;
    // On failure unblocked_ stays 0, and the destructor then blocks nothing.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0)
        return;
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        // Signals that were not blocked are left out, so the destructor does not block them by
        // mistake.
        if (sigismember(&blocked, sig) == 1 && !inheritedIgnored(sig)) {
            sigaddset(&set, sig);
            unblocked_ |= 1u << sig;
        }
    }
    // A pending one is delivered here, by its default action.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

StopSignalsEndAtOnce::~StopSignalsEndAtOnce()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kStopSignals) {
        if ((unblocked_ & (1u << sig)) != 0)
            sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace korvex::flash
