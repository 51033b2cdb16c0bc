// The names of the two images that belong to a chosen file, and the two-byte
// kind test, against their rules written out plainly.
//
// Input: the first byte picks the directory separators, the rest is the chosen
// name (see fuzz_text.h); the same bytes also serve as file content.
#include <cstddef>
#include <cstdint>
#include <string>

#include <QByteArray>
#include <QString>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_text.h"
#include "upgrade/firmware_names.h"

using namespace korvex;

namespace {

struct RefNames {
    std::u16string directory, namePart, base, image, bitstream;
};

// The directory part runs up to and including the last separator; the name
// part is the rest. The base is the name part cut after its first dot, where
// the last character is never looked at; without such a dot it is the whole
// name part. The names are directory part, base and "img" / "bit".
RefNames refNames(const std::u16string &chosen, const std::u16string &separators)
{
    RefNames r;
    const size_t last = chosen.find_last_of(separators);
    r.directory = last == std::u16string::npos ? std::u16string() : chosen.substr(0, last + 1);
    r.namePart = chosen.substr(r.directory.size());
    r.base = r.namePart;
    for (size_t i = 0; i + 1 < r.namePart.size(); ++i) {
        if (r.namePart[i] == char16_t(0x2E)) {
            r.base = r.namePart.substr(0, i + 1);
            break;
        }
    }
    r.image = r.directory + r.base + u"img";
    r.bitstream = r.directory + r.base + u"bit";
    return r;
}

std::u16string utf16(const QString &s)
{
    return std::u16string(reinterpret_cast<const char16_t *>(s.utf16()), size_t(s.size()));
}

void checkNames(const QString &chosen, const QString &separators)
{
    const RefNames want = refNames(utf16(chosen), utf16(separators));

    QString directory, namePart;
    splitChosenName(chosen, separators, directory, namePart);
    FUZZ_CHECK(utf16(directory) == want.directory);
    FUZZ_CHECK(utf16(namePart) == want.namePart);
    FUZZ_CHECK(utf16(baseOfNamePart(namePart)) == want.base);

    const FirmwareNames got = deriveFirmwareNames(chosen, separators);
    FUZZ_CHECK(utf16(got.imageName) == want.image);
    FUZZ_CHECK(utf16(got.bitstreamName) == want.bitstream);
}

void checkKinds(const uint8_t *data, size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), qsizetype(size));
    FUZZ_CHECK(isMainFirmwareImage(content) == (size >= 2 && data[0] == 'C' && data[1] == 'Y'));
    FUZZ_CHECK(isFpgaBitstream(content) == (size >= 2 && data[0] == 0xFF && data[1] == 0x00));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    checkKinds(data, size);
    if (size == 0)
        return 0;
    static const QString kSeparatorSets[] = {QStringLiteral("/"), QStringLiteral("\\:"),
                                             QStringLiteral("\\/:"), QString()};
    const QString &separators = kSeparatorSets[data[0] % 4];
    const QString chosen = fuzz::textFromBytes(data + 1, size - 1);
    checkNames(chosen, separators);
    // The platform's own separators, as "Download" uses them.
    const FirmwareNames platform = deriveFirmwareNames(chosen);
    const FirmwareNames explicitSet = deriveFirmwareNames(chosen, defaultDirectorySeparators());
    FUZZ_CHECK(platform.imageName == explicitSet.imageName);
    FUZZ_CHECK(platform.bitstreamName == explicitSet.bitstreamName);
    return 0;
}
