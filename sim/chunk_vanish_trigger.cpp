/*
 * Counts taken download reports and fires once at the chosen one.
 */
#include "sim/chunk_vanish_trigger.h"

#include "device/command_packet.h"

namespace korvex {

bool ChunkVanishTrigger::startsVanish(const uint8_t *head, size_t len)
{
    if (!armed() || head == nullptr || len < kHeadBytes || head[1] != cmd::kDownload)
        return false;
    // With chunk_ 3, this is reached after two taken chunks; armed() then stays false.
    fired_ = true;
    return true;
}

void ChunkVanishTrigger::reportTaken(const std::vector<uint8_t> &report)
{
    // Report ID 0, sequence byte, code.
    if (report.size() > 2 && report[2] == cmd::kDownload)
        ++chunksTaken_;
}

} // namespace korvex
