// Report descriptors as a device sends them: any bytes. The parser must stay
// inside the buffer, end, and give answers that agree with each other.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/report_descriptor.h"
#include "fuzz/fuzz_check.h"

using namespace korvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const HidReportDescriptorInfo info = parseReportDescriptor(data, size);
    const HidReportLengths device = info.deviceLengths();

    if (info.malformed || info.collections.empty()) {
        FUZZ_CHECK(device == HidReportLengths{});
    } else {
        FUZZ_CHECK(device == info.collections.front().lengths);
    }
    const HidCaps caps = info.caps();
    FUZZ_CHECK(caps.InputReportByteLength == device.input);
    FUZZ_CHECK(caps.OutputReportByteLength == device.output);
    FUZZ_CHECK(caps.FeatureReportByteLength == device.feature);

    // The same bytes give the same answer.
    const HidReportDescriptorInfo again = parseReportDescriptor(data, size);
    FUZZ_CHECK(again.malformed == info.malformed);
    FUZZ_CHECK(again.numberedReports == info.numberedReports);
    FUZZ_CHECK(again.collections.size() == info.collections.size());
    for (size_t i = 0; i < info.collections.size(); ++i) {
        FUZZ_CHECK(again.collections[i].usagePage == info.collections[i].usagePage);
        FUZZ_CHECK(again.collections[i].usage == info.collections[i].usage);
        FUZZ_CHECK(again.collections[i].lengths == info.collections[i].lengths);
    }

    // A descriptor cut short (a device that sent less) is read within its end.
    if (size > 1) {
        const std::vector<uint8_t> prefix(data, data + size / 2);
        (void)parseReportDescriptor(prefix.data(), prefix.size());
    }
    return 0;
}
