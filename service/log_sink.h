// Where the service panels put their activity log lines: the main window's
// AddToHistory, or a test's list of lines.
#pragma once

#include <QString>

namespace korvex {

class LogSink {
public:
    // Adds one line to the activity log.
    virtual void AddToHistory(const QString &line) = 0;

protected:
    ~LogSink() = default;
};

} // namespace korvex
