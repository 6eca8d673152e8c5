// SMP DISCOVER LIST responses judged and listed: the input is the response frame as an expander
// (or anything posing as one on the bsg node) returns it, at the length it was received.
#include <cstdio>

#include "enclosure/transport.h"
#include "fuzz_target.h"

namespace {

// The response buffer holds at most this many bytes; descriptors start at byte 48, 24 bytes each.
constexpr size_t kResponseMax = 1028;
constexpr size_t kFirstDescriptor = 48;
constexpr size_t kDescriptorLen = 24;

}  // namespace

FUZZ_TARGET(smp_discover) {
    const size_t seen = std::min(data.size(), kResponseMax);
    VEXO_SMP_PHY_INFO* list = nullptr;
    const int rc = VEXOSMPDiscoverListParse(data.data(), static_cast<int>(data.size()), &list);
    if (rc != 0 && list != nullptr) __builtin_trap();
    if (list == nullptr) return;
    // Every listed phy is a whole descriptor inside the looked-at bytes, within the count the
    // frame gives, in ascending order.
    const size_t count = seen > 9 ? data[9] : 0;
    long previous = -1;
    for (const VEXO_SMP_PHY_INFO* p = list; p != nullptr; p = p->next) {
        const size_t k = p->phyIndex;
        if (k >= count) __builtin_trap();
        if (kFirstDescriptor + kDescriptorLen * (k + 1) > seen) __builtin_trap();
        if (static_cast<long>(k) <= previous) __builtin_trap();
        previous = static_cast<long>(k);
        if (p->attachedDeviceType < 0 || p->attachedDeviceType > 7) __builtin_trap();
    }
    if (VEXOSMPExpanderPhyListFree(list) != 0) __builtin_trap();
}
