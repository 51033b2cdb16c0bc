// The station engine's vocabulary: what a front end asks of it and what it
// hears back. The engine flashes many units at once (one worker per unit) and
// tells each step as a typed event; every front end words the events itself.
// Nothing here is a sentence for a person.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <QByteArray>
#include <QString>

#include "device/error.h"
#include "device/unit_session.h"

namespace korvex {
class HidBackend;
}

namespace korvex::station {

// The two firmware parts: the controller image and the FPGA bitstream; and
// what else a progress bar measures: the FPGA configured directly, a
// read-back of the FPGA image region to keep, and one to compare.
enum class Part { Part1, Part2, Fpga, ReadBack, Verify };
// The stable machine name of a part, the same in every front end's JSON,
// records and lines: "part1", "part2", "fpga", "read-back", "verify".
QString partName(Part part);

// One part held in memory: the bytes every unit receives and that verify
// compares against, whatever happens to the file on disk afterwards.
struct PinnedPart {
    Part part = Part::Part1;
    QString path;     // where it was read from
    QByteArray bytes; // exactly what is sent
    QString sha256;   // lower-case hex of bytes
};

// The images of one run: read, checked and hashed once, before any unit.
struct PinnedImages {
    std::vector<PinnedPart> parts; // in sending order
    // Set when the images come from a release file.
    QString releaseVersion;
    QString releaseSha256;         // of the release file itself
    QString signingKeyId;          // empty: not signed by a trusted key
    QString signingKeyFingerprint; // release::keyFingerprint of that key
    QString trustedComment;        // the signature's trusted comment, as it holds it
    // The product IDs the release names; a unit of another product takes no
    // command (Outcome::WrongProduct). Empty: any product (loose files).
    std::vector<uint16_t> productIds;
};

// How a unit is told apart from its look-alikes. key never repeats while the
// process runs (the sysfs path holds the kernel's HID instance counter); port
// is the USB port the unit sits in ("1-2.3"; empty off USB), slot the name a
// slot-names file gives that port (else empty).
struct UnitRef {
    QString key;         // sysfs path of the unit's node
    QString port;        // USB port path, empty off USB
    QString hidInstance; // "0003:04B4:00F8.000A"
    QString slot;        // the bench's name for the port, empty when unnamed
    QString serial;      // may be empty or shared with another unit
    QString node;        // /dev/hidrawN, for display only: the kernel reuses it
    QString product;     // the unit's product string
    uint16_t productId = 0;
    uint16_t inputReportBytes = 0; // as the unit declares it (129 for a usable unit)
};

// Why a run's choice of units took none (UnitChoice).
enum class ChoiceProblem {
    NoUnit,   // no Korvex unit is present
    NoMatch,  // none at that port / with that serial / at that node
    Several,  // more than one matches (or, with no choice at all, is usable)
    Unusable, // the one chosen has the wrong report length
    NoAccess, // the one chosen may not be opened by this user
};

// Why a unit that arrived under watch is left alone.
enum class SkipReason {
    ReEnumerated,  // back at its port within the settle time after its run: the same unit
    AlreadyPassed, // its serial passed in this run (request.again flashes it)
};

// Whether a unit that is present can be flashed.
enum class Usability { Usable, Unusable /* report length */, NoAccess /* permissions */ };

// A unit that is there, and whether it can be flashed.
struct PresentUnit {
    UnitRef unit;
    Usability use = Usability::Usable;
};

// How a unit's run ended.
enum class Outcome {
    Passed,           // every part sent and acknowledged (and verified, when asked)
    Failed,           // time-out, write or read error (code says which)
    Removed,          // the unit left during its run
    Interrupted,      // stopped before anything was erased
    ErasedNotWritten, // stopped or failed after an erase: the unit needs a new download
    Mismatch,         // verify found a differing byte
    Unusable,         // wrong report length
    NoAccess,         // this user may not open it
    WrongProduct,     // its product ID is not one the release names: nothing was sent
};

// The failures of a unit's run are the core's error codes; their stable
// machine names are errorCodeName's.
using Code = ErrorCode;
// "ok", "failed", "removed", "interrupted", "erased", "mismatch", "unusable", "no-access",
// "wrong-product".
QString outcomeName(Outcome outcome);

// The read-back of part2 compared with the pinned bytes.
struct VerifyResult {
    enum class Kind { Verified, Mismatch, Short };
    Kind kind = Kind::Short;
    int64_t bytes = 0;   // Verified: bytes compared; Short: bytes read back
    int64_t offset = -1; // Mismatch: first differing offset
    uint8_t expected = 0;
    uint8_t actual = 0;
};

struct UnitResult {
    Outcome outcome = Outcome::Failed;
    Error error;                    // what failed and where (ok when passed)
    std::vector<Part> partsWritten; // in order
    std::vector<Part> partsErased;  // erased and not written again (ErasedNotWritten)
    bool verified = false;          // a read-back compared equal
    int64_t elapsedMs = 0;
    int attempt = 1;     // this unit's attempt number in this run
    QByteArray readBack; // Job::ReadFlash, passed: exactly the bytes asked for
};

// One line of the summary: each unit once, with its last outcome.
struct UnitSummary {
    UnitRef unit;
    UnitResult last;
    int attempts = 0;
};

// What a front end hears. Called on the thread that runs the engine (the
// main thread), in order per unit. Every method has an empty default.
class StationSink {
public:
    virtual ~StationSink() = default;
    // A unit is present (at start, or as it arrives).
    virtual void unitSeen(const UnitRef &, Usability) {}
    // Asked before a unit is started; false leaves it waiting (as Ready).
    virtual bool admit(const UnitRef &) { return true; }
    virtual void unitStarted(const UnitRef &, int /*attempt*/) {}
    // A line of the unit's session (each front end words it: sessionLineText).
    virtual void unitLine(const UnitRef &, const SessionLine &) {}
    // A reply the unit sent, report ID first: told only when the request logs
    // its exchanges (and for the status and I2C jobs, whose answer it is).
    virtual void unitReply(const UnitRef &, const QByteArray & /*report*/) {}
    virtual void partProgress(const UnitRef &, Part, int64_t /*bytes*/, int64_t /*total*/) {}
    virtual void partDone(const UnitRef &, Part) {}
    virtual void verifyStarted(const UnitRef &) {}
    virtual void verified(const UnitRef &, const VerifyResult &) {}
    virtual void unitFinished(const UnitRef &, const UnitResult &) {}
    // The unit's sysfs device is gone.
    virtual void unitGone(const UnitRef &) {}
    // A pinned file changed on disk; what is sent does not change.
    virtual void fileChangedOnDisk(const QString & /*path*/) {}
    // The choice of units took none; summary() follows. present: the Korvex
    // units there are; matching: those the choice named (or, without a name,
    // the usable ones).
    virtual void choiceFailed(ChoiceProblem, const std::vector<PresentUnit> & /*present*/,
                              const std::vector<UnitRef> & /*matching*/)
    {
    }
    // A unit that arrived under watch is not flashed.
    virtual void unitSkipped(const UnitRef &, SkipReason) {}
    // A dry run: a unit the run would take; nothing is sent to it.
    virtual void unitChosen(const UnitRef &) {}
    // The run is over (once: all units done, or watch stopped).
    virtual void summary(const std::vector<UnitSummary> &) {}
};

// Slot names of a bench: USB port path -> name ("1-2.3" -> "A1").
using SlotNames = std::map<QString, QString>;

// Each acknowledgement taken the moment it arrives (the device's own pace), or
// at the end of the window's 50 ms steps.
enum class Pace { Device, Paced };

// Which units a run takes: every Korvex unit, or the one matching a choice.
// Without all and without a name, the one usable unit there is.
struct UnitChoice {
    bool all = true;
    QString port;   // the unit plugged into this USB port
    QString serial; // the unit with this serial (refused when several have it)
    QString node;   // the unit at this node now (a link to the node names it too)
};

// What a run does with each unit it takes.
enum class Job {
    Program,   // the pinned parts sent in order (then part2 verified, when asked)
    WriteFpga, // the FPGA configured directly from the pinned Fpga part (else Part2)
    Verify,    // part2 read back and compared with the pinned Part2
    ReadFlash, // the FPGA image region read back: UnitResult::readBack
    Status,    // the unit's status asked; its command and answer go to the log
    I2c,       // the I2C read; its command and answer go to the log
};

// A plain request: no command line, no terminal.
struct StationRequest {
    Job job = Job::Program;
    PinnedImages images;
    int64_t readBytes = 0;     // Job::ReadFlash: the bytes read and returned
    bool logExchanges = false; // every command and reply in the log (Status, I2c: always)
    bool dryRun = false;       // the choice is made and told (unitChosen); nothing is sent
    Pace pace = Pace::Paced;
    bool verify = false;
    int timeoutS = 60;
    UnitChoice choice;
    bool watch = false; // keep taking units as they arrive until stopped
    bool again = false; // a new unit whose serial already passed is flashed again
    SlotNames slotNames;
    // A unit back at the same port within this long after its run is the same
    // unit re-enumerating, and is not flashed again.
    int settleMs = 5000;
};

// What a front end drives. The engine implements it; front-end tests may fake it.
// Every call is made on the thread that runs the engine (the main thread).
class StationRunner {
public:
    virtual ~StationRunner() = default;
    // From now on the units present are reported (unitSeen, unitGone); nothing is flashed.
    virtual void observe() = 0;
    // Starts flashing as the request says. summary() ends the run: at once for a
    // run without watch once every chosen unit is done, after a stop for watch.
    // Ignored while a run is going on; after summary() it begins a new run.
    virtual void start(const StationRequest &request) = 0;
    // The first stop: no new unit is started; running units finish.
    virtual void stopTakingUnits() = 0;
    // The second stop: every running unit stops at once, with honest results.
    virtual void stopNow() = 0;
    // A stop like the window's Stop for the units running now: no further
    // command (a part not yet erased is not erased), the one in flight is
    // awaited. With stopTakingUnits, the first stop of a single-unit run.
    virtual void stopUnits() {}
    // Units running now.
    virtual int running() const = 0;
};

// The engine over a backend; sink hears every event. Both outlive the engine.
std::unique_ptr<StationRunner> createStationEngine(HidBackend &backend, StationSink &sink);

} // namespace korvex::station
