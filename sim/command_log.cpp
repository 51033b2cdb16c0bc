/*
 * Appends device commands to a text file. attach() installs a model observer that formats the
 * command with lineOf() and hands it to write(), which locks and flushes.
 */
#include "sim/command_log.h"

#include <cerrno>
#include <cstring>

#include "device/command_packet.h"

namespace korvex {

CommandLog::~CommandLog()
{
    if (file_ != nullptr)
        std::fclose(file_);
}

bool CommandLog::open(const std::string &path, std::string &error)
{
    std::FILE *f = std::fopen(path.c_str(), "ae");
    if (f == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Closed after the new file has opened, so a failed open keeps the current log.
    if (file_ != nullptr)
        std::fclose(file_);
    file_ = f;
    return true;
}

void CommandLog::attach(KorvexDeviceModel &model, const std::string &serial)
{
    // Each callback owns its chunk count and holds this, so the log must outlive it.
    model.setCommandObserver([this, serial, chunks = size_t(0)](const RecordedCommand &c) mutable {
        if (c.code == cmd::kDownload)
            ++chunks;
        write(lineOf(c, serial, chunks));
    });
}

std::string CommandLog::lineOf(const RecordedCommand &c, const std::string &serial, size_t chunk)
{
    // Largest case: 2 hex digits, a 10-digit length and a 20-digit chunk make 52 characters.
    char head[64];
    if (c.code == cmd::kDownload)
        std::snprintf(head, sizeof head, "code=%02X length=%u chunk=%zu", c.code,
                      unsigned(c.length), chunk);
    else
        std::snprintf(head, sizeof head, "code=%02X length=%u", c.code, unsigned(c.length));
    return std::string(head) + " serial=" + serial + "\n";
}

void CommandLog::write(const std::string &line)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr)
        return;
    std::fputs(line.c_str(), file_);
    std::fflush(file_);
}

} // namespace korvex
