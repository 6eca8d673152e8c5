// Drive identity decoding: the firmware revision and serial number from the answers a drive gives
// (ATA IDENTIFY DEVICE data, or SCSI INQUIRY data with the unit serial number page), which a
// broken or hostile drive can fill with anything.
//
// Input: a flags byte (bit 0: SCSI, else ATA; bit 1: give the identify block a right checksum),
// the firmware and serial buffer sizes (a byte each), then the answer bytes (zero-padded to their
// full size, as the drive's buffer is).
#include <cstring>
#include <memory>

#include "hardware/disk.h"
#include "fuzz_target.h"

namespace {

// A buffer of exactly n bytes on the heap, so that a write past its end is seen.
std::unique_ptr<char[]> Exact(size_t n) { return std::make_unique<char[]>(n); }

std::vector<uint8_t> Padded(std::span<const uint8_t> bytes, size_t n) {
    std::vector<uint8_t> out(n, 0);
    std::memcpy(out.data(), bytes.data(), std::min(n, bytes.size()));
    return out;
}

// The decoded text ends inside its buffer.
void CheckText(const char* text, size_t cb) {
    if (::strnlen(text, cb) >= cb) __builtin_trap();
}

}  // namespace

FUZZ_TARGET(disk_identity) {
    fuzz::Reader in(data);
    const uint8_t flags = in.Byte();
    // At least the sizes the callers must give, up to a little over the values' widths.
    const size_t cbFirm = 8 + in.Byte() % 16;
    const size_t cbSerial = 20 + in.Byte() % 32;
    auto firm = Exact(cbFirm);
    auto serial = Exact(cbSerial);
    int rc = 0;
    if (flags & 1) {
        const auto inquiry = Padded(in.Bytes(VEXO_SCSI_INQUIRY_SIZE), VEXO_SCSI_INQUIRY_SIZE);
        const auto page = Padded(in.Rest(), VEXO_SCSI_SERIAL_PAGE_SIZE);
        rc = VEXODiskScsiInquiryDecode(inquiry.data(), page.data(), firm.get(),
                                       static_cast<int>(cbFirm), serial.get(),
                                       static_cast<int>(cbSerial));
        if (rc != 0) __builtin_trap();  // every INQUIRY answer decodes
    } else {
        auto identify = Padded(in.Rest(), VEXO_ATA_IDENTIFY_SIZE);
        if (flags & 2) {
            identify[510] = 0xA5;
            unsigned sum = 0;
            for (size_t i = 0; i < 511; ++i) sum += identify[i];
            identify[511] = static_cast<uint8_t>(-sum);
        }
        rc = VEXODiskAtaIdentifyDecode(identify.data(), firm.get(), static_cast<int>(cbFirm),
                                       serial.get(), static_cast<int>(cbSerial));
        if ((flags & 2) && rc != 0) __builtin_trap();  // a right checksum always decodes
    }
    if (rc == 0) {
        CheckText(firm.get(), cbFirm);
        CheckText(serial.get(), cbSerial);
    }
}
