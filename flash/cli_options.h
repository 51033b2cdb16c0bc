// The command line of korvex-flash: commands, options and --help (which
// names the exit statuses of service/core/exit_status.h).
// Pure parsing, no device access.
#pragma once

#include <QString>
#include <QStringList>

#include "device/error.h"
#include "service/core/exit_status.h"

namespace korvex::flash {

enum class Command {
    None,
    Help,
    Version,
    List,
    Download,
    WriteMain,
    WriteFlash,
    WriteFpga,
    ReadFlash,
    Verify,
    Status,
    I2c,
    ReleaseCreate, // release create: no device
    ReleaseShow,   // release show FILE: no device
};

// --progress: bars on a terminal and plain lines elsewhere (auto), always
// bars, always plain lines, or none.
enum class ProgressMode { Auto, Bar, Plain, None };

constexpr int kDefaultTimeoutS = 60;
constexpr int kDefaultSettleMs = 5000;   // --watch: re-enumeration window after a run
constexpr int kMaxSettleMs = 600 * 1000; // --settle-ms at most 10 min
constexpr int kMaxTimeoutS = 24 * 3600;
constexpr qint64 kReadFlashMaxBytes = 1 << 20; // read-flash reads at most (and by default) 1 MiB

struct Options {
    Command command = Command::None;
    QString file;                    // FILE of the writing commands and verify, OUT of read-flash
    QString secondFile;              // download's optional second FILE
    QString serial;                  // --serial
    QString path;                    // --path
    QString port;                    // --port: the unit plugged into this USB port ("1-2.3")
    QString slotsFile;               // --slots: lines "PORT NAME" naming the bench's slots
    int settleMs = kDefaultSettleMs; // --settle-ms: a unit back at its port this soon is the same
    bool all = false;                // --all
    bool watch = false;              // --watch (with --all)
    bool fast = false;               // --fast
    bool json = false;               // --json
    bool quiet = false;              // --quiet
    ProgressMode progress = ProgressMode::Auto; // --progress=MODE, --no-progress = none
    bool debug = false;                         // --debug: every input report as an "R  ..." line
    bool verify = false; // --verify: write-flash / download read part2 back and compare
    bool dryRun = false; // --dry-run: choose devices and files, send nothing
    bool again = false;  // --again: --watch flashes a serial that already passed
    bool both = false;   // --both: download refuses to send only one part
    bool force = false;  // --force: read-flash replaces OUT; write-fpga takes any content
    qint64 readSize = kReadFlashMaxBytes; // --size: bytes read-flash reads
    int timeoutS = kDefaultTimeoutS;      // --timeout
    // Releases (a FILE ending .korvex is a release; see flash/release_cli.h).
    QStringList trust;          // --trust KEY.pub, repeatable
    bool requireSigned = false; // --require-signed (or the site policy)
    QString releaseImg, releaseBit, releaseVersion, releaseOut, releaseNotes, releaseSignature;
    QStringList releaseProducts; // --product, repeatable; default: both product IDs
    // The records of a run that sends firmware (flash/run_records.h).
    QString recordFile; // --record FILE: the JSON-lines journal; empty: none
    QString store;      // --store URL: the line store; empty: the settings' line-store
    QString localStore; // --local-store FILE; empty: the settings' local-store, else the default
    // Where the site's trust lives; tests point them elsewhere.
    QString trustedKeysDir = QStringLiteral("/etc/korvex/trusted-keys.d");
    QString policyFile = QStringLiteral("/etc/korvex/policy");
    uint trustOwner = 0; // the uid that must own them (root; tests: their own)
    // The bench's settings (station-id, line-store, local-store, metrics-file).
    QString settingsFile = QStringLiteral("/etc/korvex/station");
};

// The options, or ErrorCode::Usage saying why the command line is wrong.
// args without the program name.
Result<Options> parseCommandLine(const QStringList &args);

QString commandName(Command c);
bool commandTakesFile(Command c);
bool commandWritesDevice(Command c); // download, write-*
// A run of it keeps a record per unit attempt: download, write-*, verify
// (without --dry-run).
bool keepsRecords(const Options &options);
QString progressModeName(ProgressMode m);
QString usageText(); // the text of --help
QString versionText();

} // namespace korvex::flash
