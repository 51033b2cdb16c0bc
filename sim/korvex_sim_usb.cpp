/*
 * Runs the simulated USB units from plug-in to exit status. makeUnits() builds them from the
 * options, then serve() waits in one poll loop on the signal descriptor and the units' nodes,
 * passing each wake to serveUnit(). The first unit or signal that ends the loop ends it for all,
 * and End carries the reason back. runUsbUnits() then disconnects the units, removes them, prints
 * their timings and saves their dumps, in that order, so the unit objects must live until the
 * dumps are written.
 */
#include "sim/korvex_sim_usb.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

namespace {

using Units = std::vector<std::unique_ptr<UsbGadgetSimDevice>>;

// Builds at least one unit, even when o.units is 0. A create() that fails gives back an empty
// vector and drops the units made so far, which is how the caller tells failure.
Units makeUnits(const UsbRunOptions &o)
{
    Units units;
    for (size_t i = 0; i < std::max<size_t>(o.units, 1); ++i) {
        UsbGadgetSetup setup = o.setup;
        // With o.units at 2, serial "A" becomes "A-1" and "A-2"; at 0 the serial stays as given,
        // while at 1 it still gains "-1".
        if (o.units > 0)
            setup.serial += "-" + std::to_string(i + 1);
        auto unit = std::make_unique<UsbGadgetSimDevice>(setup);
        unit->model().faults().replyDelayMs = o.delayMs;
        unit->model().faults().unplugAfterCommands = o.unplugAfter;
        // A negative count leaves the model's own setting alone. The cast keeps the low 16 bits,
        // so 65536 would become 0.
        if (o.readBackCount >= 0)
            unit->model().setReadBackCount(uint16_t(o.readBackCount));
        unit->model().setReadBackMode(o.readBackMode);
        unit->model().setWrongByteAt(o.wrongByteAt);
        if (o.commandLog != nullptr)
            o.commandLog->attach(unit->model(), setup.serial);
        if (!unit->create()) {
            std::fprintf(stderr, "korvex-sim: %s: %s\n", setup.serial.c_str(),
                         unit->error().c_str());
            return {};
        }
        const UsbGadgetSetup &s = unit->setup();
        std::printf("korvex-sim: %s (Serial=%s) %04X:%04X on %s as %s, input report %zu "
                    "bytes, packets of %zu\n",
                    s.product.c_str(), s.serial.c_str(), s.vendorId, s.productId,
                    unit->udc().c_str(), unit->nodePath().c_str(), s.inputDataSize + 1,
                    s.reportLength);
        units.push_back(std::move(unit));
    }
    // Output to a pipe is block-buffered, so without this flush a script waiting for these lines
    // would not see them while the loop runs.
    std::fflush(stdout);
    return units;
}

enum class End { Signal, Unplug, Vanish, Failure };

// One wake of the loop for one unit. False: the loop ends with end set.
bool serveUnit(UsbGadgetSimDevice &u, short revents, End &end)
{
    // Checked before the events, because a wait that has run out shows up as a poll timeout with
    // none set.
    if (u.vanishing() && u.msUntilVanish() == 0) {
        std::fprintf(stderr, "korvex-sim: %s vanishing in download chunk %zu after %zu commands\n",
                     u.setup().serial.c_str(), u.vanishTrigger().chunk(),
                     u.model().commandsTaken());
        end = End::Vanish;
        return false;
    }
    // poll() reports POLLERR and POLLHUP even when no events were asked for, so the vanishing test
    // is what keeps such a unit from being read.
    if (!u.vanishing() && (revents & (POLLIN | POLLERR | POLLHUP))) {
        const bool ok = u.takePackets();
        // The unit was not vanishing on entry, so this is true only for the call in which it
        // began, and the line prints once.
        if (u.vanishing())
            std::fprintf(stderr,
                         "korvex-sim: %s download chunk %zu began to arrive: reading stopped, "
                         "unplugging in %d ms\n",
                         u.setup().serial.c_str(), u.vanishTrigger().chunk(),
                         UsbGadgetSimDevice::kVanishWaitMs);
        if (!ok) {
            // A false from takePackets() means either a requested unplug or a real error;
            // unplugRequested() tells them apart.
            end = u.unplugRequested() ? End::Unplug : End::Failure;
            if (end == End::Failure)
                std::fprintf(stderr, "korvex-sim: %s\n", u.error().c_str());
            else
                std::fprintf(stderr, "korvex-sim: %s unplugging after %zu commands\n",
                             u.setup().serial.c_str(), u.model().commandsTaken());
            return false;
        }
    }
    return true;
}

End serve(Units &units, int sigFd)
{
    // Slot 0 is the signal descriptor, and unit i sits in slot i + 1.
    std::vector<pollfd> fds(units.size() + 1);
    for (;;) {
        int waitMs = UsbGadgetSimDevice::kMaxIdleWaitMs;
        // sendDueReplies() sends as well as returning a wait, so it must run for every unit on
        // each round, before wantsToWrite() is asked. With 7 ms from it and 40 ms until a vanish,
        // poll() waits 7 ms at most.
        for (auto &u : units)
            waitMs = std::min({waitMs, u->sendDueReplies(), u->msUntilVanish()});
        fds[0] = {sigFd, POLLIN, 0};
        for (size_t i = 0; i < units.size(); ++i) {
            // A vanishing unit reads no more: the host's write stays in flight.
            const short in = units[i]->vanishing() ? 0 : POLLIN;
            // POLLOUT is asked for only with something to write; otherwise a writable node would
            // end every poll() at once.
            const short out = units[i]->wantsToWrite() ? POLLOUT : 0;
            fds[i + 1] = {units[i]->fd(), short(in | out), 0};
        }
        const int n = poll(fds.data(), fds.size(), waitMs);
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "korvex-sim: poll failed: %s\n", std::strerror(errno));
            return End::Failure;
        }
        // An interrupted poll() starts the round again with fresh waits. A timeout (n is 0) goes
        // on to the units instead, for the vanish check.
        if (n < 0)
            continue;
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            (void)!read(sigFd, &info, sizeof info);
            std::fprintf(stderr, "korvex-sim: signal %u, unplugging\n", info.ssi_signo);
            return End::Signal;
        }
        End end = End::Failure;
        for (size_t i = 0; i < units.size(); ++i) {
            if (!serveUnit(*units[i], fds[i + 1].revents, end))
                return end;
        }
    }
}

// The times between output reports (median, 10th and 90th percentile): with
// the replies between them, what the controller's emulation makes of USB time.
void tellCycles(const UsbGadgetSimDevice &u)
{
    std::vector<double> c = u.cycleMs();
    if (c.empty())
        return;
    std::sort(c.begin(), c.end());
    // Picks a value by rank without interpolating: of 20 sorted times, 90 percent gives index 18,
    // the 19th smallest. The min() keeps 100 percent inside the vector.
    auto at = [&c](size_t percent) { return c[std::min(c.size() - 1, c.size() * percent / 100)]; };
    std::fprintf(stderr,
                 "korvex-sim: %s report to report: median %.2f ms, 10th percentile %.2f ms, "
                 "90th percentile %.2f ms over %zu\n",
                 u.setup().serial.c_str(), at(50), at(10), at(90), c.size());
    std::string reads;
    for (const size_t n : u.lastReportReads())
        reads += (reads.empty() ? "" : " + ") + std::to_string(n);
    std::fprintf(stderr, "korvex-sim: %s the last output report came in reads of %s bytes\n",
                 u.setup().serial.c_str(), reads.c_str());
}

// The unit that vanished in its chosen chunk: when each step of its leaving
// came, in seconds since boot (the clock of /proc/uptime), for the scripts
// that set them against the host's.
void tellVanish(const UsbGadgetSimDevice &u)
{
    const UsbLeaveTimes &t = u.leaveTimes();
    std::fprintf(stderr,
                 "korvex-sim: %s vanished in download chunk %zu, its write left in flight "
                 "for %d ms: began=%.6f pullup-off=%.6f unbound=%.6f removed=%.6f "
                 "(seconds since boot)\n",
                 u.setup().serial.c_str(), u.vanishTrigger().chunk(),
                 UsbGadgetSimDevice::kVanishWaitMs, t.vanishBegan, t.pullUpOff, t.unbound,
                 t.removed);
}

bool saveDumps(const Units &units, const UsbRunOptions &o)
{
    bool ok = true;
    for (size_t i = 0; i < units.size() && !o.dumpDir.empty(); ++i) {
        std::string dir = o.dumpDir;
        if (o.units > 0) {
            dir += "/" + std::to_string(i + 1);
            // Makes only the last level, so the dump directory itself must exist already. A
            // directory left by an earlier run is accepted.
            if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "korvex-sim: cannot create %s: %s\n", dir.c_str(),
                             std::strerror(errno));
                ok = false;
                continue;
            }
        }
        // saveDump() stands left of && so that one unit's failure doesn't skip the dumps of the
        // units after it.
        ok = units[i]->saveDump(dir) && ok;
    }
    return ok;
}

} // namespace

int runUsbUnits(const UsbRunOptions &options, int sigFd)
{
    Units units = makeUnits(options);
    if (units.empty())
        return 1;
    const End end = serve(units, sigFd);
    // Every unit leaves its port at the same instant, then the gadgets go.
    bool ok = true;
    // A loop of its own, since removing each unit right after its disconnect would hold up the
    // ones behind it. A failure is noted and the rest still go.
    for (auto &u : units) {
        if (!u->disconnect()) {
            std::fprintf(stderr, "korvex-sim: %s\n", u->error().c_str());
            ok = false;
        }
    }
    for (auto &u : units) {
        std::fprintf(stderr,
                     "korvex-sim: %s took %zu commands; first command to last reply %.1f ms\n",
                     u->setup().serial.c_str(), u->model().commandsTaken(), u->busyMs());
        tellCycles(*u);
        if (!u->remove()) {
            std::fprintf(stderr, "korvex-sim: %s\n", u->error().c_str());
            ok = false;
        }
        // Told only after remove(), because the line includes the time of removal.
        if (u->vanishing())
            tellVanish(*u);
    }
    // saveDumps() comes first so that the dumps are written even when a disconnect or removal
    // failed.
    ok = saveDumps(units, options) && ok;
    return end == End::Failure ? 1 : (ok ? 0 : 1);
}

} // namespace korvex
