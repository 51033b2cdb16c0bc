/*
 * Joins packets into whole reports: take() fills one buffer until the report's size or a short
 * packet closes it, and discarding_ carries an overlong transfer from call to call.
 */
#include "sim/output_report_assembler.h"

#include <algorithm>

namespace korvex {

OutputReportAssembler::OutputReportAssembler(size_t reportSize, size_t packetSize)
    : reportSize_(reportSize), packetSize_(std::max<size_t>(packetSize, 1))
{
    report_.reserve(reportSize_ + 1);
    report_.push_back(0);
}

std::optional<std::vector<uint8_t>> OutputReportAssembler::take(const uint8_t *data, size_t len)
{
    if (data == nullptr)
        len = 0;
    const bool transferEnds = len < packetSize_;
    if (discarding_) {
        dropped_ += len;
        discarding_ = !transferEnds;
        return std::nullopt;
    }
    // With reportSize_ at 100 and full packets of 64, the second finds room for 36, so 28 bytes
    // are dropped.
    const size_t room = reportSize_ + 1 - report_.size();
    const size_t kept = std::min(len, room);
    report_.insert(report_.end(), data, data + kept);
    dropped_ += len - kept;
    ++packets_;
    const bool whole = report_.size() == reportSize_ + 1;
    if (!whole && !transferEnds)
        return std::nullopt;
    // Whole with the transfer still going: the rest of it is not this report's.
    discarding_ = whole && !transferEnds;
    // The swap leaves report_ empty, so the ID byte must go back in before the next take().
    std::vector<uint8_t> done;
    done.swap(report_);
    report_.reserve(reportSize_ + 1);
    report_.push_back(0);
    packets_ = 0;
    if (done.size() == 1)
        return std::nullopt; // a zero-length transfer
    return done;
}

} // namespace korvex
