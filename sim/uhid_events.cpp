/*
 * Turns one raw uhid event into a result that says what it was and which events to send back.
 * handleUhidEvent copies the bytes into a zeroed struct, classifies the type and dispatches:
 * output reports go through the device model, whose replies become delayed input reports, while
 * get and set report requests get an immediate error. The functions keep no state of their own;
 * what lasts between calls, such as the command count, lives in the model the caller passes in.
 */
#include "sim/uhid_events.h"

#include <linux/uhid.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace korvex {

namespace {

constexpr size_t kEventTypeBytes = sizeof(uint32_t);

std::vector<uint8_t> bytesOf(const uhid_event &ev)
{
    const auto *p = reinterpret_cast<const uint8_t *>(&ev);
    return std::vector<uint8_t>(p, p + sizeof ev);
}

// The id must be that of the request, because the kernel pairs a reply with its waiting caller by
// it. err is a positive errno value.
UhidOutgoing getReportError(uint32_t id)
{
    uhid_event ev{};
    ev.type = UHID_GET_REPORT_REPLY;
    ev.u.get_report_reply.id = id;
    ev.u.get_report_reply.err = EIO;
    ev.u.get_report_reply.size = 0;
    return {0, bytesOf(ev)};
}

UhidOutgoing setReportError(uint32_t id)
{
    uhid_event ev{};
    ev.type = UHID_SET_REPORT_REPLY;
    ev.u.set_report_reply.id = id;
    ev.u.set_report_reply.err = EIO;
    return {0, bytesOf(ev)};
}

// One input report: the model's reply cut or zero-filled to the device's length.
UhidOutgoing inputReport(const ModelReply &reply, size_t inputDataSize)
{
    uhid_event ev{};
    ev.type = UHID_INPUT2;
    const size_t size = std::min<size_t>(inputDataSize, UHID_DATA_MAX);
    // ev starts zeroed, so a shorter reply is followed by zeros: 64 bytes for a device of 128
    // leave 64 zeros behind them.
    std::memcpy(ev.u.input2.data, reply.data.data(), std::min(size, reply.data.size()));
    ev.u.input2.size = uint16_t(size);
    return {reply.delayMs, bytesOf(ev)};
}

bool replyDropped(const UhidReplyRules &rules, size_t commandIndex)
{
    // Indexes count from 0, so a dropEvery of 3 drops commands 2, 5 and 8, and a dropAfter of 2
    // still answers commands 0 and 1.
    if (rules.dropEvery > 0 && (commandIndex + 1) % rules.dropEvery == 0)
        return true;
    return rules.dropAfter > 0 && commandIndex >= rules.dropAfter;
}

void takeOutputReport(KorvexDeviceModel &model, const UhidReplyRules &rules,
                      const uhid_output_req &out, UhidEventResult &result)
{
    const size_t size = std::min<size_t>(out.size, UHID_DATA_MAX);
    // Read before the model takes the report, since that call advances the count and the rules
    // need this command's zero-based index.
    result.commandIndex = model.commandsTaken();
    const ModelResponse r = model.handleOutputReport(out.data, size);
    result.refused = r.writeFailed;
    result.unplug = r.unplug;
    // The model has handled the command by now, so a drop loses the answer and not the command's
    // effect.
    if (r.unplug || replyDropped(rules, result.commandIndex))
        return;
    for (const ModelReply &reply : r.replies)
        result.events.push_back(inputReport(reply, rules.inputDataSize));
}

UhidEventKind kindOf(uint32_t type)
{
    switch (type) {
    case UHID_START:
        return UhidEventKind::Start;
    case UHID_STOP:
        return UhidEventKind::Stop;
    case UHID_OPEN:
        return UhidEventKind::Open;
    case UHID_CLOSE:
        return UhidEventKind::Close;
    case UHID_OUTPUT:
        return UhidEventKind::Output;
    case UHID_GET_REPORT:
        return UhidEventKind::GetReport;
    case UHID_SET_REPORT:
        return UhidEventKind::SetReport;
    default:
        return UhidEventKind::Other;
    }
}

} // namespace

UhidEventResult handleUhidEvent(KorvexDeviceModel &model, const UhidReplyRules &rules,
                                const uint8_t *data, size_t len)
{
    // kind starts as Short, which kindOf never returns, so the early return below reports just
    // that.
    UhidEventResult result;
    if (data == nullptr || len < kEventTypeBytes)
        return result;
    // A short event reads as if extended with zeros; a long one is cut.
    const auto ev = std::make_unique<uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    // Copying instead of casting data also means that it needs no particular alignment.
    std::memcpy(ev.get(), data, std::min(len, sizeof *ev));

    result.kind = kindOf(ev->type);
    switch (result.kind) {
    case UhidEventKind::Output:
        takeOutputReport(model, rules, ev->u.output, result);
        break;
    case UhidEventKind::GetReport:
        result.events.push_back(getReportError(ev->u.get_report.id));
        break;
    case UhidEventKind::SetReport:
        result.events.push_back(setReportError(ev->u.set_report.id));
        break;
    default:
        break;
    }
    return result;
}

} // namespace korvex
