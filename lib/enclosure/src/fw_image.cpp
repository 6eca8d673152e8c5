// Personalisation of the LSI configuration image: the default SAS address and serial number of the
// template are replaced by the expander's own, each with its checksum byte.
//
// Both edits read the searched region once, do the whole edit in memory and write the changed
// bytes back only when the edit is complete, so that a refused or failed edit leaves the file as
// it was.
#include "enclosure/fw_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "core/errslot.h"
#include "core/unique_fd.h"
#include "core/vlog.h"

namespace {

// Only this many bytes from the start of the image are searched and edited.
constexpr std::size_t kRegionSize = 1024;
// An address field is 8 bytes at a multiple of 8; its checksum byte sits 7 bytes before it.
constexpr std::size_t kAddrFieldSize = 8;
constexpr std::size_t kAddrChecksumBack = 7;
// The serial's checksum byte sits 11 bytes before the serial.
constexpr std::size_t kSnChecksumBack = 11;

using Region = std::array<uint8_t, kRegionSize>;
using AddrField = std::array<uint8_t, kAddrFieldSize>;

// The stored form of an address: its high 32 bits in little-endian order, then its low 32 bits in
// little-endian order.
[[nodiscard]] AddrField EncodeAddr(uint64_t addr) {
    const auto hi = static_cast<uint32_t>(addr >> 32);
    const auto lo = static_cast<uint32_t>(addr);
    AddrField f{};
    for (std::size_t i = 0; i < 4; ++i) {
        f[i] = static_cast<uint8_t>(hi >> (8 * i));
        f[4 + i] = static_cast<uint8_t>(lo >> (8 * i));
    }
    return f;
}

// The 8 bytes as a little-endian 64-bit number (the form the log shows).
[[nodiscard]] uint64_t LittleEndian64(std::span<const uint8_t, kAddrFieldSize> bytes) {
    uint64_t v = 0;
    for (std::size_t i = kAddrFieldSize; i-- > 0;) v = (v << 8) | bytes[i];
    return v;
}

[[nodiscard]] uint8_t ByteSum(std::span<const uint8_t> bytes) {
    unsigned sum = 0;
    for (uint8_t b : bytes) sum += b;
    return static_cast<uint8_t>(sum);
}

// Reads up to buf.size() bytes from the start of the file: the count read, or -1 on a read error.
[[nodiscard]] ssize_t ReadRegion(int fd, std::span<uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

[[nodiscard]] bool WriteAt(int fd, std::span<const uint8_t> data, std::size_t offset) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done,
                             static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes bytes [first, end) of the edited region back. Should the write fail part way, the
// original bytes are put back as far as the file lets us.
[[nodiscard]] bool WriteBack(int fd, std::span<const uint8_t> edited,
                             std::span<const uint8_t> original, std::size_t first,
                             std::size_t end) {
    if (WriteAt(fd, edited.subspan(first, end - first), first)) return true;
    (void)WriteAt(fd, original.subspan(first, end - first), first);
    return false;
}

// Opens the image for reading and writing; logs and sets the error slot when it cannot.
[[nodiscard]] vexo::UniqueFd OpenImage(const char* szPath) {
    vexo::UniqueFd fd(::open(szPath, O_RDWR | O_CLOEXEC));
    if (!fd) {
        VLOG_ERR("Failed to open file %s.\n", szPath);
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
    }
    return fd;
}

// One replaced address field, as logged once the edit is in the file.
struct AddrHit {
    std::size_t offset;
    uint64_t pattern;
    uint8_t checksum;
};

}  // namespace

int VEXOFirmwareFileLsiSasAddrModify(uint64_t ullDefaultAddr, uint64_t ullNewAddr,
                                     const char* szPath) {
    if (szPath == nullptr || *szPath == '\0') {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const AddrField key = EncodeAddr(ullDefaultAddr);
    const AddrField replacement = EncodeAddr(ullNewAddr);
    const auto delta = static_cast<uint8_t>(ByteSum(replacement) - ByteSum(key));

    const vexo::UniqueFd fd = OpenImage(szPath);
    if (!fd) return -1;
    Region original{};
    const ssize_t got = ReadRegion(fd.get(), original);
    if (got <= 0) {
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    const auto cb = static_cast<std::size_t>(got);
    const std::span<const uint8_t> read(original.data(), cb);

    // The fields are taken one after another as the scan meets them: a field's checksum byte lies
    // in the 8 bytes before it, which may be an address field replaced a moment earlier.
    Region edited = original;
    std::vector<AddrHit> hits;
    for (std::size_t off = 0; off + kAddrFieldSize <= cb; off += kAddrFieldSize) {
        if (!std::ranges::equal(read.subspan(off, kAddrFieldSize), key)) continue;
        if (off < kAddrChecksumBack) {
            VLOG_ERR("No checksum byte before the SAS address at %d in %s.\n",
                     static_cast<int>(off), szPath);
            VLIBC_ERR_SET(ERR_BAD_FORMAT);
            return -1;
        }
        std::ranges::copy(replacement, edited.begin() + static_cast<std::ptrdiff_t>(off));
        uint8_t& checksum = edited[off - kAddrChecksumBack];
        checksum = static_cast<uint8_t>(checksum + delta);
        hits.push_back({off, LittleEndian64(std::span(edited).subspan(off).first<kAddrFieldSize>()),
                        checksum});
    }
    if (hits.empty()) {
        VLIBC_ERR_SET(ERR_KEY_NOT_FOUND);
        return -1;
    }
    const std::size_t first = hits.front().offset - kAddrChecksumBack;
    const std::size_t end = hits.back().offset + kAddrFieldSize;
    if (!WriteBack(fd.get(), edited, original, first, end)) {
        VLOG_ERR("Failed to write the SAS address into %s.\n", szPath);
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    for (const AddrHit& h : hits) {
        VLOG_ERR("pattern become %llx, cksum:%x @ %d\n", static_cast<unsigned long long>(h.pattern),
                 static_cast<unsigned>(h.checksum), static_cast<int>(h.offset));
    }
    return 0;
}

int VEXOFirmwareFileLsiSnModify(const char* szDefaultSn, const char* szNewSn, const char* szPath) {
    if (szDefaultSn == nullptr || szNewSn == nullptr || szPath == nullptr || *szPath == '\0') {
        VLOG_ERR("Bad Parameter");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (std::strlen(szDefaultSn) != LSI_SN_LEN || std::strlen(szNewSn) != LSI_SN_LEN) {
        VLOG_ERR("Incorrect SN length");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::span<const uint8_t> oldSn(reinterpret_cast<const uint8_t*>(szDefaultSn), LSI_SN_LEN);
    const std::span<const uint8_t> newSn(reinterpret_cast<const uint8_t*>(szNewSn), LSI_SN_LEN);
    const auto delta = static_cast<uint8_t>(ByteSum(newSn) - ByteSum(oldSn));

    const vexo::UniqueFd fd = OpenImage(szPath);
    if (!fd) return -1;
    Region original{};
    const ssize_t got = ReadRegion(fd.get(), original);
    if (got < 0) {
        VLOG_ERR("Fail to read from %s.\n", szPath);
        VLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    const std::span<const uint8_t> read(original.data(), static_cast<std::size_t>(got));

    // The lowest offset at which the whole serial lies within the bytes read.
    const auto found = std::search(read.begin(), read.end(), oldSn.begin(), oldSn.end());
    if (oldSn.empty() || found == read.end()) {
        VLOG_ERR("Can't find default SN in %s.\n", szPath);
        VLIBC_ERR_SET(ERR_KEY_NOT_FOUND);
        return -1;
    }
    const auto off = static_cast<std::size_t>(found - read.begin());
    if (off < kSnChecksumBack) {
        // The checksum byte would lie before the start of the file.
        VLOG_ERR("lseek checksum position fail");
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }

    Region edited = original;
    std::ranges::copy(newSn, edited.begin() + static_cast<std::ptrdiff_t>(off));
    uint8_t& checksum = edited[off - kSnChecksumBack];
    checksum = static_cast<uint8_t>(checksum + delta);
    if (!WriteBack(fd.get(), edited, original, off - kSnChecksumBack, off + LSI_SN_LEN)) {
        VLOG_ERR("write new SN fail");
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}
