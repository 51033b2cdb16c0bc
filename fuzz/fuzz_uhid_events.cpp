// korvex-sim's handling of raw uhid events: any bytes of any length, as read
// from /dev/uhid. Each answer must be one whole uhid event of the right type.
//
// Input: three set-up bytes (input report length, drop every, drop after),
// then events as records (fuzz_input.h), handled in order by one device.
#include <linux/uhid.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "sim/korvex_device_model.h"
#include "sim/uhid_events.h"

using namespace korvex;

namespace {

// The first four bytes, zero-filled where the event is shorter.
uint32_t typeOf(const std::vector<uint8_t> &event)
{
    uint8_t b[4] = {};
    std::memcpy(b, event.data(), std::min<size_t>(event.size(), 4));
    uint32_t type = 0;
    std::memcpy(&type, b, sizeof type);
    return type;
}

// A copy of an outgoing record, as the kernel would read it.
uhid_event decode(const UhidOutgoing &out)
{
    uhid_event ev;
    std::memset(&ev, 0, sizeof ev);
    std::memcpy(&ev, out.bytes.data(), std::min(out.bytes.size(), sizeof ev));
    return ev;
}

void checkResult(const UhidEventResult &r, const std::vector<uint8_t> &event,
                 const UhidReplyRules &rules)
{
    for (const UhidOutgoing &out : r.events)
        FUZZ_CHECK(out.bytes.size() == sizeof(uhid_event));
    if (event.size() < 4) {
        FUZZ_CHECK(r.kind == UhidEventKind::Short && r.events.empty());
        return;
    }
    const uint32_t type = typeOf(event);
    switch (r.kind) {
    case UhidEventKind::Output:
        FUZZ_CHECK(type == UHID_OUTPUT);
        FUZZ_CHECK(r.events.size() <= 2);
        for (const UhidOutgoing &out : r.events) {
            const uhid_event ev = decode(out);
            FUZZ_CHECK(ev.type == UHID_INPUT2);
            FUZZ_CHECK(ev.u.input2.size == std::min<size_t>(rules.inputDataSize, UHID_DATA_MAX));
        }
        break;
    case UhidEventKind::GetReport:
        FUZZ_CHECK(type == UHID_GET_REPORT && r.events.size() == 1);
        FUZZ_CHECK(decode(r.events[0]).type == UHID_GET_REPORT_REPLY);
        FUZZ_CHECK(decode(r.events[0]).u.get_report_reply.err == EIO);
        break;
    case UhidEventKind::SetReport:
        FUZZ_CHECK(type == UHID_SET_REPORT && r.events.size() == 1);
        FUZZ_CHECK(decode(r.events[0]).type == UHID_SET_REPORT_REPLY);
        break;
    case UhidEventKind::Short:
        FUZZ_CHECK(false); // four bytes or more are never short
        break;
    default:
        FUZZ_CHECK(r.events.empty());
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::InputReader in(data, size);
    UhidReplyRules rules;
    rules.inputDataSize = size_t(in.byte()) * 17; // 0 .. 4335: past 4096 too
    rules.dropEvery = in.byte() % 5;
    rules.dropAfter = in.byte();
    KorvexDeviceModel model;
    model.setCommandHistoryLimit(4);

    std::vector<uint8_t> event;
    while (in.record(event)) {
        const size_t takenBefore = model.commandsTaken();
        const UhidEventResult r = handleUhidEvent(
            model, rules, event.empty() ? nullptr : event.data(), event.size());
        checkResult(r, event, rules);
        if (r.kind != UhidEventKind::Output)
            FUZZ_CHECK(model.commandsTaken() == takenBefore);
        if (r.unplug)
            model.reconnect();
    }
    return 0;
}
