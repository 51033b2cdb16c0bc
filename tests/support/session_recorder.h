// A session's events as a test looks at them: the lines worded as every front
// end words them, the replies, the stages, the last progress of each and the
// paced waits' steps and ends.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "device/unit_session.h"
#include "service/core/session_words.h"

namespace korvex {

class SessionRecorder final : public SessionEvents {
public:
    struct Progress {
        int64_t done = 0;
        int64_t total = 0;
        int reports = 0;
    };

    void line(const SessionLine &l) override
    {
        lines << sessionLineText(l);
        kinds.push_back(l.kind);
        if (onLine)
            onLine(lines.back());
    }
    void reply(const QByteArray &report) override { replies.push_back(report); }
    void stageStarted(Stage stage) override { started.push_back(stage); }
    void progress(Stage stage, int64_t done, int64_t total) override
    {
        Progress &p = progressOf[stage];
        p.done = done;
        p.total = total;
        ++p.reports;
    }
    void stageDone(Stage stage) override { done.push_back(stage); }
    void ackWaitStep(int) override { ++ackWaitSteps; }
    void ackWaitEnded() override { ++ackWaitEnds; }

    QStringList lines;
    std::vector<SessionLine::Kind> kinds;
    std::vector<QByteArray> replies;
    std::vector<Stage> started;
    std::vector<Stage> done;
    std::map<Stage, Progress> progressOf;
    int ackWaitSteps = 0;
    int ackWaitEnds = 0;
    // Called after every line, worded (tests act "at" a line: unplug, stop, ...).
    std::function<void(const QString &line)> onLine;
};

} // namespace korvex
