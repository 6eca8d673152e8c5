// Enclosure list cache: the cache file (the serialized list in file form with its version
// trailer) is made from the input at the path the reader uses, and the same bytes serve as the
// snapshot list; then the list is read and acted on as the disk location does: each enclosure's
// number and model, the enclosure holding a disk, and a vanished disk's location label from the
// snapshot. The cache is written by another component too, so its bytes are not trusted.
//
// Input: the mode byte (fuzz::TakeMode). Structured: a flags byte (bit 0: append this build's
// trailer; bit 1: write the enclosure number mapping; bit 2: ask the label with the number), a disk
// identifier (4 bytes), then the file's bytes. Raw: the rest is the file as it is (no trailer
// added, no number mapping), and the choice is the disk identifier.
#include <cstdio>
#include <cstring>

#include "enclosure/devname.h"
#include "enclosure/enc_cache.h"
#include "fuzz_target.h"

namespace {

constexpr const char* kRunDir = "/run/vexosas";
// This build's version trailer.
constexpr uint8_t kTrailer[32] = {'C', 'o', 'R', 'v', 'A', 'n', 'T', 'a', 0, 0, 0, 0, 0x70, 0x02, 0, 0,
                                  2,   0,   0,   0,   'a', 'T', 'n', 'A', 'v', 'R', 'o', 'C', 0, 0, 0, 0};

}  // namespace

FUZZ_INIT(enc_cache) {
    fuzz::EnterSandbox();
    // A list still incomplete, a missing enclosure number or a device-mapper disk is not waited
    // for here.
    VEXOEnclosureEnumRetryPauseSet(0);
    VEXOEnclosureIdRetryPauseSet(0);
    VEXODiskDmRetryPauseSet(0);
}

FUZZ_TARGET(enc_cache) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    const uint8_t flags = mode.raw ? 0 : in.Byte();
    const uint32_t diskID = mode.raw ? mode.choice : in.Int<uint32_t>();
    const auto rest = in.Rest();
    std::vector<uint8_t> file(rest.begin(), rest.end());
    if (flags & 1) file.insert(file.end(), std::begin(kTrailer), std::end(kTrailer));
    fuzz::PutFile(VEXO_ENC_LIST_CACHE, file);
    fuzz::PutFile(VEXO_ENC_LIST_SNAPSHOT, file);
    if (flags & 2) fuzz::PutFile(VEXO_ENC_ID_MAPPING, "/dev/sg1=3\n/dev/sg2=x\n");

    VEXO_ENCLOSURE_LIST* raw = nullptr;
    if (VEXOEnclosureListCacheGet(&raw) == 0) {
        vexo::EnclosureList list(raw);
        for (const VEXO_ENCLOSURE_LIST* node = list.get(); node != nullptr; node = node->next) {
            const VEXO_ENCLOSURE_INFO* enc = node->enclosure;
            if (enc == nullptr) continue;
            int number = 0;
            (void)VEXOEnclosureIdGet(enc, &number);
            char model[sizeof enc->modelName];
            (void)VEXOEnclosureModelGet(enc, model, sizeof model);
        }
        VEXO_ENCLOSURE_INFO* holder = nullptr;
        if (VEXOEnclosureGetByDiskID(list.get(), &holder, diskID) == 0) {
            // The enclosure found is one of the list's.
            bool listed = false;
            for (const VEXO_ENCLOSURE_LIST* node = list.get(); node != nullptr; node = node->next)
                listed = listed || node->enclosure == holder;
            if (!listed) __builtin_trap();
        }
    }

    // A disk without a /sys/block node: located from the snapshot.
    char dev[32];
    std::snprintf(dev, sizeof dev, "/dev/sas%u", diskID);
    char label[64];
    (void)VEXOEnclosureModelGetByDev(dev, label, sizeof label, (flags & 4) ? 1 : 0);
    int isInternal = 0;
    (void)VEXOEnclosureIsInternalByDev(dev + 5, &isInternal);

    fuzz::RemoveTree(kRunDir);
}
