// Configuration image personalisation: the image copy is made from the input, then its default
// SAS address and serial are replaced by the expander's own as the firmware update does (address
// first, then serial), with the defaults and the new values taken from the input too.
//
// Input: the mode byte (fuzz::TakeMode). Structured: a flags byte, the default address (8 bytes,
// used when flag 1 is set, else the template's default), the new address (8 bytes), the default
// serial (13 bytes, used when flag 2 is set), the new serial (a line, any length), then the image
// bytes. Raw: the rest is the image, edited from the template's defaults to kNewAddress and
// kNewSerial.
#include <fcntl.h>
#include <unistd.h>

#include "enclosure/fw_image.h"
#include "fuzz_target.h"

namespace {

constexpr const char* kImage = "/tmp/unit.bin";
// Only this many bytes from the start of the image are ever edited.
constexpr size_t kEditedRegion = 1024;
// The raw mode's new values.
constexpr uint64_t kNewAddress = 0x5001438012345678ULL;
constexpr const char* kNewSerial = "R1234567890AB";

std::vector<uint8_t> ReadImage() {
    std::vector<uint8_t> out;
    const int fd = ::open(kImage, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    uint8_t buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
    ::close(fd);
    return out;
}

// Whatever an edit did, the image keeps its size and everything past the edited region; a
// refused address edit leaves it untouched.
void CheckEdit(const std::vector<uint8_t>& before, bool mustBeSame) {
    const std::vector<uint8_t> after = ReadImage();
    if (after.size() != before.size()) __builtin_trap();
    if (mustBeSame && after != before) __builtin_trap();
    for (size_t i = kEditedRegion; i < after.size(); ++i) {
        if (after[i] != before[i]) __builtin_trap();
    }
}

}  // namespace

FUZZ_INIT(fw_image) { fuzz::EnterSandbox(); }

FUZZ_TARGET(fw_image) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    const uint8_t flags = mode.raw ? 0 : in.Byte();
    const auto givenAddr = mode.raw ? 0 : in.Int<uint64_t>();
    const auto newAddr = mode.raw ? kNewAddress : in.Int<uint64_t>();
    const auto snBytes = mode.raw ? std::span<const uint8_t>() : in.Bytes(LSI_SN_LEN);
    const std::string newSn = mode.raw ? std::string(kNewSerial) : in.Line(32);
    const std::string defaultAddrSn(reinterpret_cast<const char*>(snBytes.data()), snBytes.size());
    const uint64_t defaultAddr = (flags & 1) ? givenAddr : LSI_DEFAULT_SAS_ADDRESS;
    const std::string defaultSn = (flags & 2) ? defaultAddrSn : std::string(LSI_DEFAULT_SN);
    fuzz::PutFile(kImage, in.Rest());

    if ((flags & 4) == 0) {
        const std::vector<uint8_t> before = ReadImage();
        const int rc = VEXOFirmwareFileLsiSasAddrModify(defaultAddr, newAddr, kImage);
        CheckEdit(before, rc != 0);
    }
    if ((flags & 8) == 0) {
        const std::vector<uint8_t> before = ReadImage();
        (void)VEXOFirmwareFileLsiSnModify(defaultSn.c_str(), newSn.c_str(), kImage);
        CheckEdit(before, false);
    }
    fuzz::RemoveTree(kImage);
}
