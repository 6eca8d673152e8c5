// Expander configuration images for tests, demos and benchmarks: a template holding the default
// SAS address and module serial with their checksum bytes, and the image an expander must receive
// once both fields carry its own values, worked out here on its own from the image layout (an
// address field is the high 32 bits in little-endian order followed by the low 32 bits; a checksum
// byte 7 bytes before an address field and 11 bytes before a serial holds a byte sum); and the
// downloads an emulated unit accepted, in the form the tests compare.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/sas.h"

namespace fwtest {

// The defaults every template carries, as they lie in the image.
inline const std::string kDefaultAddressField("\xcf\xe4\xa2\x50\xff\x37\x10\x00", 8);
inline constexpr std::string_view kDefaultSerial = "P7N0123765489";

// Where the template holds its fields and their checksum bytes.
inline constexpr std::size_t kAddressAt = 0x48;
inline constexpr std::size_t kAddressSumAt = kAddressAt - 7;
inline constexpr std::size_t kSerialAt = 0x103;
inline constexpr std::size_t kSerialSumAt = kSerialAt - 11;
inline constexpr std::size_t kFarAddressAt = 0x500;  // beyond the edited region: never changed
inline constexpr std::size_t kTemplateSize = 2048;

// An address in lowercase hexadecimal without prefix, as file names and messages print it.
inline std::string Hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%" PRIx64, v);
    return buf;
}

inline std::string AddressField(uint64_t a) {
    std::string f(8, '\0');
    for (int i = 0; i < 4; ++i) {
        f[i] = static_cast<char>((a >> (32 + 8 * i)) & 0xff);
        f[4 + i] = static_cast<char>((a >> (8 * i)) & 0xff);
    }
    return f;
}

inline unsigned ByteSum(std::string_view s) {
    unsigned sum = 0;
    for (char c : s) sum += static_cast<unsigned char>(c);
    return sum;
}

// A template of `size` bytes (at least kTemplateSize).
inline std::string ConfigTemplate(std::size_t size = kTemplateSize) {
    std::string t(size < kTemplateSize ? kTemplateSize : size, '\0');
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char>(0x11 + i % 13);
    t.replace(kAddressAt, 8, kDefaultAddressField);
    t[kAddressSumAt] = static_cast<char>(0x5a);
    t.replace(kSerialAt, kDefaultSerial.size(), kDefaultSerial);
    t[kSerialSumAt] = static_cast<char>(0xa5);
    t.replace(kFarAddressAt, 8, kDefaultAddressField);
    return t;
}

// Replaces the field at `at` of image `t` and adds the byte-sum difference to its checksum byte.
inline void ReplaceField(std::string& t, std::size_t at, std::size_t sumAt, std::string_view now) {
    const unsigned delta = ByteSum(now) - ByteSum(std::string_view(t).substr(at, now.size()));
    t[sumAt] = static_cast<char>(static_cast<unsigned char>(t[sumAt]) + delta);
    t.replace(at, now.size(), now);
}

// The template with only the address personalised (the serial could not be had).
inline std::string WithAddress(uint64_t address, std::size_t size = kTemplateSize) {
    std::string t = ConfigTemplate(size);
    ReplaceField(t, kAddressAt, kAddressSumAt, AddressField(address));
    return t;
}

// The template as the expander with that address and serial must receive it.
inline std::string Personalised(uint64_t address, std::string_view serial,
                                std::size_t size = kTemplateSize) {
    std::string t = WithAddress(address, size);
    ReplaceField(t, kSerialAt, kSerialSumAt, serial);
    return t;
}

// Where the update keeps an expander's personalised copy.
inline std::string CopyPath(uint64_t address) {
    return "/run/vexosas/" + Hex(address) + "_unit.bin";
}

// One image an expander accepted.
struct Download {
    std::string expander;
    int bufferId;
    std::string data;
    bool operator==(const Download&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Download& d) {
    return os << "{" << d.expander << " buffer " << d.bufferId << ", " << d.data.size()
              << " bytes}";
}

// The accepted downloads among the WRITE BUFFER commands the emulator received, in order.
inline std::vector<Download> Accepted(const std::vector<testbed::sas::SesWrite>& writes) {
    std::vector<Download> out;
    for (const auto& w : writes)
        if (w.accepted) out.push_back({w.expander, w.bufferId, w.data});
    return out;
}

}  // namespace fwtest
