// Collects activity log lines in place of the main window, for the service
// panels and for a command channel whose ShowRead they bind.
#pragma once

#include <QStringList>

#include "device/command_channel.h"
#include "service/log_sink.h"

namespace korvex {

class LogLines final : public ChannelHost, public LogSink {
public:
    void AddToHistory(const QString &line) override { lines << line; }
    bool DebugMode() const override { return debugMode; }

    QStringList lines;      // every line, oldest first
    bool debugMode = false; // the window's "Debug Mode" box
};

} // namespace korvex
