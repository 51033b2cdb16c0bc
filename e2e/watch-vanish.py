#!/usr/bin/python3
"""Watches a unit vanish in the middle of a chunk write, in the test VM.

Usage: watch-vanish.py OUT_FILE NODE USB_DEVICE SIM_LOG BEGAN_TEXT [PID [end]]

Polls every 2 ms, with no process started per look (a shell loop forks one
per look, and under emulation that costs 40-200 ms): when SIM_LOG first holds
BEGAN_TEXT (korvex-sim stopped reading the chosen chunk), which threads of PID
are blocked in write(2) on NODE and in which kernel function; when NODE (the
unit's hidraw node) and USB_DEVICE (its folder in sysfs) are gone; when PID
has ended (a zombie until its parent's wait), when "end" follows it. Writes
one "name=value" line per finding to OUT_FILE once NODE and USB_DEVICE are gone
(and PID has ended, with "end"), or after 120 s; OUT_FILE.ready once it
looks (a script waits for it before it starts what is to be watched). Times
are seconds since boot (the clock of /proc/uptime), each
also as Unix time (name-wall).
"""
import os
import sys
import time

POLL_S = 0.002
LIMIT_S = 120.0
SYS_WRITE = 1  # x86-64


def boot_time():
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def read_text(path):
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def threads_in_write(pid, node):
    """The threads of pid in write(2) on node: "TID:WCHAN" each."""
    found = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return found
    for tid in tids:
        fields = (read_text(f"/proc/{pid}/task/{tid}/syscall") or "").split()
        if len(fields) < 2 or fields[0] != str(SYS_WRITE):
            continue
        try:
            target = os.readlink(f"/proc/{pid}/fd/{int(fields[1], 16)}")
        except (OSError, ValueError):
            continue
        if target == node:
            wchan = (read_text(f"/proc/{pid}/task/{tid}/wchan") or "?").strip() or "?"
            found.append(f"{tid}:{wchan}")
    return found


def thread_states(pid):
    """Every thread of pid: "TID:SYSCALL:WCHAN" (for a write that was not seen)."""
    states = []
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return states
    for tid in tids:
        call = ((read_text(f"/proc/{pid}/task/{tid}/syscall") or "?").split() or ["?"])[0]
        wchan = (read_text(f"/proc/{pid}/task/{tid}/wchan") or "?").strip() or "?"
        states.append(f"{tid}:{call}:{wchan}")
    return states


def ended(pid):
    stat = read_text(f"/proc/{pid}/stat")
    if stat is None:
        return True
    # The state follows the command name in parentheses.
    return stat[stat.rfind(")") + 2:][:1] in ("Z", "X")


def main(argv):
    if len(argv) not in (6, 7, 8) or (len(argv) == 8 and argv[7] != "end"):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    out, node, usb, sim_log, began_text = argv[1:6]
    pid = argv[6] if len(argv) >= 7 else None
    until_end = len(argv) == 8
    found = {}
    seen_began = False
    start = boot_time()
    with open(out + ".ready", "w") as f:
        f.write(f"{start:.6f}\n")

    def note(name, value=None):
        if name not in found:
            found[name] = value if value is not None else f"{boot_time():.6f}"
            if value is None:
                found[name + "-wall"] = f"{time.time():.6f}"

    while boot_time() - start < LIMIT_S:
        if not seen_began and began_text in (read_text(sim_log) or ""):
            seen_began = True
            note("began-seen")
            if pid is not None:
                note("in-write", ",".join(threads_in_write(pid, node)) or "none")
                if found["in-write"] == "none":
                    note("threads", " ".join(thread_states(pid)))
        if not os.path.exists(node):
            note("node-gone")
        if not os.path.exists(usb):
            note("usb-gone")
        if until_end and ended(pid):
            note("pid-ended")
        if all(k in found for k in ("node-gone", "usb-gone")) and (not until_end or "pid-ended" in found):
            break
        time.sleep(POLL_S)
    with open(out + ".part", "w") as f:
        for k, v in found.items():
            f.write(f"{k}={v}\n")
    os.replace(out + ".part", out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
