// The station window: a release at the top, Start and Stop, one tile per slot
// with live progress, the totals, the log of the tile chosen, and a record of
// every unit. It drives a StationRunner and hears it through its board.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QMainWindow>

#include "station/records/record_keeper.h"
#include "station/station_events.h"
#include "stationui/station_board.h"
#include "stationui/station_release.h"

class QAction;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QSplitter;
class QTimer;
class QToolButton;

namespace korvex::stationui {

class StationTile;

class StationWindow final : public QMainWindow {
    Q_OBJECT
public:
    enum class Phase { Idle, Running, Stopping };

    // nowMs: the board's clock (a fake one in tests; steady time by default).
    // trust: the trusted keys and the site's policy (/etc/korvex by default).
    explicit StationWindow(const QString &programVersion, std::function<int64_t()> nowMs = {},
                           TrustPaths trust = {}, QWidget *parent = nullptr);
    ~StationWindow() override;

    station::StationSink &sink() { return *board_; }
    StationBoard &board() { return *board_; }
    // The engine the window drives; it is asked to report the units present now.
    void setRunner(station::StationRunner *runner);

    // --- what the operator does (each is also an action with a shortcut)
    bool openRelease(const QStringList &paths);
    bool loadSlotNames(const QString &path);
    // Where the records go: the local store, the journal, the line store, the
    // metrics and the bench (its station id, the operator by default).
    void setRecordOptions(station::KeeperOptions options);
    // The JSON-lines journal (--record FILE); empty: none.
    void setRecordPath(const QString &path);
    // The bench's own store. With records held, they go there first.
    bool setLocalStorePath(const QString &path);
    // Start asks for the operator's name or badge (the bench's settings).
    void setOperatorPrompt(bool on);
    // Opens the records now (before Start), so that what waits for the line
    // store is shipped and shown; false, and the banner says why, when the
    // store cannot be opened.
    bool openRecords();
    void setVerify(bool verify);
    void setPace(station::Pace pace);
    // Only signed .korvex releases are taken (unless the site's policy sets it).
    void setSignedOnly(bool on);
    QString recordPath() const { return recordOptions_.journalPath; }
    QString localStorePath() const;
    QString operatorName() const { return recordOptions_.bench.operatorName; }
    station::RecordKeeper *keeper() const { return keeper_.get(); }
    bool start();
    void stop();
    void showLogOf(const QString &tileId);
    // Asked before a second Stop stops running units at once (a dialog by default).
    void setConfirmStopNow(std::function<bool(int running)> confirm);
    // Asked before the window closes with records not saved (a dialog by
    // default); closed anyway, their JSON goes to stderr.
    void setConfirmCloseWithHeld(std::function<bool(int held)> confirm);

    // --- what the window shows, for its tests
    // Applies the changes the beat would apply now.
    void refreshNow();
    Phase phase() const { return phase_; }
    StationTile *tileWidget(const QString &id) const;
    QList<StationTile *> tilesInOrder() const;
    QString totalsText() const;
    QString bannerText() const;
    bool bannerShown() const;
    QString logText() const;
    QString statusText() const;
    QString lineStoreText() const; // "Line store: ..." in the status bar; empty without one
    QString operatorText() const;
    QString namingLabelText() const; // beside Slot names...
    QString releaseText() const;
    QCheckBox *signedOnlyBox() const { return signedOnly_; }
    QAction *openAction() const { return openAction_; }
    QAction *startAction() const { return startAction_; }
    QAction *stopAction() const { return stopAction_; }

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildActions();
    void connectBoard();
    QWidget *buildReleaseArea();
    QWidget *buildOptions();
    QWidget *buildBoardArea();
    void buildStatusBar();
    void updateActions();
    void showRelease();
    void applySitePolicy();
    void showBanner(const QString &text);
    void hideBanner();
    void addTile(const QString &id);
    void removeTile(const QString &id);
    void layoutTiles();
    QSize tileRoom() const;
    void showNaming();
    void onRecordFailed(const korvex::Error &error);
    void onRecordsSaved();
    bool askOperator();
    bool readyRecords();
    void showLineStore();
    void writeHeldRecords();
    void onRunOver();
    void tick();
    void chooseRelease();
    void chooseSlotNames();
    void chooseRecord();
    void copyHashes();

    QString version_;
    StationBoard *board_ = nullptr;
    station::StationRunner *runner_ = nullptr;
    station::KeeperOptions recordOptions_;
    std::unique_ptr<station::RecordKeeper> keeper_;
    QString keeperOperator_;   // the operator keeper_ puts in its records
    bool keeperStale_ = false; // the options changed since keeper_ was made
    bool operatorPrompt_ = false;
    station::PinnedImages images_;
    QString releaseFile_;    // the .korvex file images_ come from; empty for loose files
    QString manifestSha256_; // of its manifest.json
    TrustPaths trust_;
    bool policyForcesSigned_ = false;
    QString policyNotice_; // the policy that cannot be read, told while the window is open
    station::SlotNames slotNames_;
    QString slotNamesPath_;
    Phase phase_ = Phase::Idle;
    std::function<bool(int)> confirmStopNow_;
    std::function<bool(int)> confirmCloseWithHeld_;
    QString selected_;
    QString shownUnitKey_;
    int shownAttempt_ = -1;
    int columns_ = 0;
    bool shownOnce_ = false;

    QAction *openAction_ = nullptr;
    QAction *startAction_ = nullptr;
    QAction *stopAction_ = nullptr;
    QAction *slotNamesAction_ = nullptr;
    QAction *recordAction_ = nullptr;
    QAction *copyAction_ = nullptr;
    QAction *yieldAction_ = nullptr;
    QLabel *banner_ = nullptr;
    QLabel *partLabels_[2] = {nullptr, nullptr};
    QLabel *releaseNote_ = nullptr;
    QCheckBox *verify_ = nullptr;
    QCheckBox *signedOnly_ = nullptr;
    QLabel *signatureLabel_ = nullptr;
    QComboBox *pace_ = nullptr;
    QLabel *slotNamesLabel_ = nullptr;
    QLabel *recordLabel_ = nullptr;
    QLabel *operatorLabel_ = nullptr;
    QLabel *lineStore_ = nullptr;
    QPushButton *openButton_ = nullptr;
    QPushButton *slotsButton_ = nullptr;
    QPushButton *recordButton_ = nullptr;
    QPushButton *startButton_ = nullptr;
    QPushButton *stopButton_ = nullptr;
    QLabel *totals_ = nullptr;
    QSplitter *split_ = nullptr;
    QScrollArea *scroll_ = nullptr;
    QWidget *tileArea_ = nullptr;
    QGridLayout *grid_ = nullptr;
    std::map<QString, StationTile *> tiles_;
    QLabel *logTitle_ = nullptr;
    QPlainTextEdit *log_ = nullptr;
    QTimer *beat_ = nullptr;
    QTimer *clock_ = nullptr;
};

} // namespace korvex::stationui
