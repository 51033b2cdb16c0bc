// Collects activity log lines in place of the main window, for the service
// panels and for the data handler they bind.
#pragma once

#include <QStringList>

#include "service/log_sink.h"

namespace korvex {

class LogLines final : public LogSink {
public:
    void AddToHistory(const QString &line) override { lines << line; }
    bool DebugMode() const { return debugMode; }

    QStringList lines;      // every line, oldest first
    bool debugMode = false; // the window's "Debug Mode" box
};

} // namespace korvex
