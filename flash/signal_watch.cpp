#include "flash/signal_watch.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QSocketNotifier>

namespace korvex::flash {

SignalWatch::SignalWatch()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        error_ = QStringLiteral("cannot block SIGINT and SIGTERM: %1").arg(QString::fromLocal8Bit(std::strerror(rc)));
        return;
    }
    fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0)
        error_ = QStringLiteral("signalfd: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
}

SignalWatch::~SignalWatch()
{
    notifier_.reset();
    if (fd_ >= 0)
        close(fd_);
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
            if (onSignal_)
                onSignal_(int(info.ssi_signo));
        }
    });
}

} // namespace korvex::flash
