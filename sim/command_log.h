// korvex-sim --command-log FILE: one line per command a unit takes, written and
// flushed as it comes, so that a test can read it while the unit runs and still
// has it when korvex-sim is killed (the dump's commands.log is written at exit).
// A line: "code=CC length=N serial=TEXT", the code in hex and the length field
// as the command stated it; a chunk write (0x11) adds "chunk=K", its ordinal
// number (1 = the first chunk the unit took).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "sim/korvex_device_model.h"

namespace korvex {

class CommandLog {
public:
    CommandLog() = default;
    ~CommandLog();
    CommandLog(const CommandLog &) = delete;
    CommandLog &operator=(const CommandLog &) = delete;

    // Opens path for appending (created if missing). False with error set.
    bool open(const std::string &path, std::string &error);
    bool isOpen() const { return file_ != nullptr; }
    // Makes model write its commands here, as the unit with this serial.
    void attach(KorvexDeviceModel &model, const std::string &serial);

    // The line of one command (with its newline); chunk is the chunk's ordinal
    // number for 0x11, else ignored.
    static std::string lineOf(const RecordedCommand &c, const std::string &serial, size_t chunk);

private:
    void write(const std::string &line);

    std::mutex mutex_;
    std::FILE *file_ = nullptr;
};

} // namespace korvex
