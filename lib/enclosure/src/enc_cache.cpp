// The enclosure list cache: the sorted list serialized into one block with a version trailer, its
// file form (references as distances), the cache file and its readers, the enclosure numbers and
// the disk location label.
#include "enclosure/enc_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/proc.h"
#include "core/unique_fd.h"
#include "core/volume.h"
#include "enclosure/devname.h"
#include "enclosure/transport.h"

#define VLOG_SOURCE "enc_cache"
#include "core/vlog.h"

namespace {

// PlaceTypeGet and SnapshotEncGet strip this prefix, so labels carry the bare model. A model name
// without the prefix is left as it is.
constexpr std::string_view kModelPrefix = "Corvanta-";
constexpr const char* kVarLibDir = "/var/lib/vexosas/";
constexpr const char* kHwVersionFile = "/proc/sys/kernel/vexo_hw_version";

// VEXOEnclosureSerializedListGet tries block sizes 1024, 2048 and so on up to 10240, ten in all. A
// list whose serialized form, trailer included, needs more than 10240 bytes cannot be cached until
// kBlockMax grows.
constexpr int kBlockStep = 1024;
constexpr int kBlockMax = 10240;
// Ten enumerations have nine pauses between them, so an enclosure list that stays incomplete costs
// about 4.5 seconds of waiting at the default 500 ms.
constexpr int kEnumTries = 10;
// MappedNumber pauses between attempts but not after the last one: 30 pauses of 2000 ms, so a key
// that never appears holds the caller for about a minute.
constexpr int kIdTries = 31;

int g_enumRetryPauseMs = 500;
int g_idRetryPauseMs = 2000;

// The version trailer after the last enclosure.
struct Trailer {
    char magic[8];
    uint32_t zero0;
    uint32_t size;
    uint32_t version;
    char reversed[8];
    uint32_t zero1;
};
// The members must pack without padding (8 + 4 + 4 + 4 + 8 + 4 = 32), because the trailer is
// written as raw bytes and compared with memcmp. Padding would bring indeterminate bytes into that
// comparison.
static_assert(sizeof(Trailer) == 32);
// VEXOEnclosureListGetFromFile compares all 32 bytes, so changing any value here makes existing
// cache files count as outdated and sends their readers to a live enumeration. Change it whenever
// the serialized layout changes.
constexpr Trailer kTrailer = {{'C', 'o', 'R', 'v', 'A', 'n', 'T', 'a'}, 0, 624, 2,
                              {'a', 'T', 'n', 'A', 'v', 'R', 'o', 'C'}, 0};

// Blocks come from malloc or calloc and some are released to the caller as raw pointers, so they
// must be given back with free and not with delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Block = std::unique_ptr<unsigned char, FreeDeleter>;

void PauseMs(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000U); }

// ---------------------------------------------------------------------------------------------
// Sorting.

constexpr uint32_t kDualLinkHeads[] = {1, 4, 8, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 27};
// The three sets do not overlap, so the order in which VEXOEnclosureListSort tests them has no
// effect. A head type found in none of them, such as 2 or 6, makes the sort fail, so a new head
// type has to be added to one of the sets.
constexpr uint32_t kBananaSplitHeads[] = {3, 7};
constexpr uint32_t kDualChainHeads[] = {5};

template <std::size_t N>
[[nodiscard]] bool In(const uint32_t (&set)[N], uint32_t v) {
    for (uint32_t x : set)
        if (x == v) return true;
    return false;
}

// Cable order from the head: the head, every enclosure reached through the walk, then the ones
// the walk does not reach in their old order. The status word counts those unreached ones.
void CableOrderSort(VEXO_ENCLOSURE_LIST** ppList, VEXO_ENCLOSURE_LIST* head, uint32_t* pStatus) {
    // The new order is collected here first and the next pointers stay untouched until it is
    // complete, since both the walk and the search for unreached nodes still read the old list.
    // Example: for the list A, B, C, D with head C and a walk from C to A, the order becomes C, A,
    // B, D and the status is 2.
    std::vector<VEXO_ENCLOSURE_LIST*> order;
    for (auto* cur = head; cur != nullptr;) {
        bool seen = false;
        for (auto* n : order) seen = seen || n == cur;
        // Cabling can form a ring. Stopping at a node already collected ends the walk and keeps
        // each node in the order once, without which the relinking below would create a cycle.
        if (seen) break;
        order.push_back(cur);
        cur = EncListNextGet(*ppList, cur, head);
    }
    uint32_t unreached = 0;
    for (auto* n = *ppList; n != nullptr; n = n->next) {
        bool seen = false;
        for (auto* o : order) seen = seen || o == n;
        if (!seen) {
            order.push_back(n);
            ++unreached;
        }
    }
    // Relinking gives the last node a null next. The nodes are the same ones as before, so no
    // ownership changes, but the caller's old first pointer may now point into the middle of the
    // list.
    for (std::size_t i = 0; i < order.size(); ++i) order[i]->next = i + 1 < order.size() ? order[i + 1] : nullptr;
    *ppList = order.front();
    if (pStatus != nullptr) *pStatus = unreached;
}

// This sort and the two after it all run CableOrderSort and cannot fail, so the choice between
// them in VEXOEnclosureListSort decides whether a head type is accepted, not how the list is
// ordered.
int VEXOEnclosureListSortDualLink(VEXO_ENCLOSURE_LIST** ppList, VEXO_ENCLOSURE_LIST* head, uint32_t* pStatus) {
    CableOrderSort(ppList, head, pStatus);
    return 0;
}
int VEXOEnclosureListSortBananaSplit(VEXO_ENCLOSURE_LIST** ppList, VEXO_ENCLOSURE_LIST* head, uint32_t* pStatus) {
    CableOrderSort(ppList, head, pStatus);
    return 0;
}
int VEXOEnclosureListSortDualChain(VEXO_ENCLOSURE_LIST** ppList, VEXO_ENCLOSURE_LIST* head, uint32_t* pStatus) {
    CableOrderSort(ppList, head, pStatus);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Serialized form. Enclosures follow one another with no gap, so a record after the first one
// may sit at an address that is not a multiple of 8: the block is written and rewritten through
// byte copies only, and a list read from a file is laid out anew with each enclosure aligned.

template <typename T>
[[nodiscard]] int Count(const T* p) {
    int n = 0;
    for (; p != nullptr; p = p->next) ++n;
    return n;
}

// Offsets of an enclosure's parts from the start of its node.
struct ChunkLayout {
    // The caller chooses this distance: the node size when serializing, the stored distance when
    // reading a file, and 0 in VEXOEnclosureIdGet, which has just the record and needs offsets
    // counted from it.
    std::size_t record = sizeof(VEXO_ENCLOSURE_LIST);
    std::size_t disks = 0;
    std::size_t caches = 0;
    std::size_t ports = 0;
    std::size_t hbas = 0;
    std::size_t expanders = 0;
    std::size_t number = 0;
    std::size_t size = 0;  // the whole enclosure, its number included
};

// Space for the identifiers and wide ports follows from the maxima in the record, whether or not
// the matching pointer is set, so writer and readers compute the same offsets from the same
// fields. Example: with diskMax 5 and cacheMax 2, the caches start 20 bytes after the disks and
// the ports 8 bytes after the caches, 28 bytes past the end of the record.
[[nodiscard]] ChunkLayout LayoutOf(const VEXO_ENCLOSURE_INFO* enc, int hbas, int expanders, std::size_t record) {
    ChunkLayout c;
    c.record = record;
    c.disks = record + sizeof(VEXO_ENCLOSURE_INFO);
    c.caches = c.disks + 4U * static_cast<std::size_t>(enc->diskMax);
    c.ports = c.caches + 4U * static_cast<std::size_t>(enc->cacheMax);
    c.hbas = c.ports + sizeof(VEXO_WIDE_PORT) * static_cast<std::size_t>(enc->widePortNumber);
    c.expanders = c.hbas + sizeof(VEXO_HBA_INFO) * static_cast<std::size_t>(hbas);
    c.number = c.expanders + sizeof(VEXO_EXPANDER_INFO) * static_cast<std::size_t>(expanders);
    c.size = c.number + sizeof(int32_t);
    return c;
}

// This does address arithmetic and nothing more. While a list is being serialized the result may
// be misaligned, so there it may be stored as a reference but not dereferenced.
template <typename T>
[[nodiscard]] T* At(unsigned char* base, std::size_t off) {
    return reinterpret_cast<T*>(base + off);
}

template <typename T>
void Put(unsigned char* at, const T& value) {
    std::memcpy(at, &value, sizeof(T));
}

template <typename T>
[[nodiscard]] T Get(const unsigned char* at) {
    T v;
    std::memcpy(&v, at, sizeof(T));
    return v;
}

// Writes one enclosure with its parts at `at` (room for c.size bytes), linked to `next`.
void SerializeOne(unsigned char* at, const ChunkLayout& c, const VEXO_ENCLOSURE_LIST* src,
                  VEXO_ENCLOSURE_LIST* next) {
    const VEXO_ENCLOSURE_INFO* enc = src->enclosure;
    // The node and the records are changed in local copies and then written out as bytes, so the
    // source list stays untouched and no misaligned object is accessed through a typed pointer.
    VEXO_ENCLOSURE_LIST node = *src;
    node.enclosure = At<VEXO_ENCLOSURE_INFO>(at, c.record);
    node.next = next;
    // Marks a node whose parts lie in the same block as itself. Such parts are interior pointers,
    // so they cannot be freed one by one.
    node.oneBlock = 1;
    Put(at, node);

    VEXO_ENCLOSURE_INFO rec = *enc;
    // Tells VEXOEnclosureIdGet to take the number from the bytes behind the record. This holds for
    // the record in its place inside the block, which has the number written at c.number below.
    rec.numberFollows = 1;
    rec.diskIDs = enc->diskIDs ? At<uint32_t>(at, c.disks) : nullptr;
    rec.cacheIDs = enc->cacheIDs ? At<int32_t>(at, c.caches) : nullptr;
    rec.widePorts = enc->widePorts ? At<VEXO_WIDE_PORT>(at, c.ports) : nullptr;
    rec.HBAInfoList = enc->HBAInfoList ? At<VEXO_HBA_INFO>(at, c.hbas) : nullptr;
    rec.expanderInfoList = enc->expanderInfoList ? At<VEXO_EXPANDER_INFO>(at, c.expanders) : nullptr;
    Put(at + c.record, rec);
    // The lengths are differences of neighbouring offsets, so they match what LayoutOf reserved: 4
    // * diskMax bytes here, 4 * cacheMax for the caches, and whole records for the wide ports.
    if (enc->diskIDs) std::memcpy(at + c.disks, enc->diskIDs, c.caches - c.disks);
    if (enc->cacheIDs) std::memcpy(at + c.caches, enc->cacheIDs, c.ports - c.caches);
    if (enc->widePorts) std::memcpy(at + c.ports, enc->widePorts, c.hbas - c.ports);
    std::size_t off = c.hbas;
    // The source records may be scattered in memory. They are packed side by side here, and each
    // copy's next is set to the following slot, which is what lets CountRecords later step through
    // them by a fixed stride.
    for (const auto* h = enc->HBAInfoList; h != nullptr; h = h->next, off += sizeof(VEXO_HBA_INFO)) {
        VEXO_HBA_INFO copy = *h;
        copy.next = h->next ? At<VEXO_HBA_INFO>(at, off + sizeof(VEXO_HBA_INFO)) : nullptr;
        Put(at + off, copy);
    }
    off = c.expanders;
    for (const auto* e = enc->expanderInfoList; e != nullptr; e = e->next, off += sizeof(VEXO_EXPANDER_INFO)) {
        VEXO_EXPANDER_INFO copy = *e;
        copy.next = e->next ? At<VEXO_EXPANDER_INFO>(at, off + sizeof(VEXO_EXPANDER_INFO)) : nullptr;
        Put(at + off, copy);
    }
    int32_t number = 0;
    // The number is asked of the source record, not of the copy: rec already has numberFollows
    // set, but no number lies behind that local variable. A failure is not fatal, and the
    // enclosure is then stored with number 0.
    if (VEXOEnclosureIdGet(enc, &number) != 0) {
        VLOG(LOG_WARNING, "VEXOSAS: Failed to get enclosure id, it may not be assigned yet %llx",
             static_cast<unsigned long long>(enc->unique));
        number = 0;
    }
    Put(at + c.number, number);
}

// Replaces the reference stored at `slot` by its distance from `from` (0 stays 0).
void StoreDistance(unsigned char* slot, const unsigned char* from) {
    const auto ref = Get<uintptr_t>(slot);
    Put<uint64_t>(slot, ref == 0 ? 0 : static_cast<uint64_t>(ref - reinterpret_cast<uintptr_t>(from)));
}

// Turns the references of a serialized list into distances.
void ToFileForm(unsigned char* block) {
    unsigned char* node = block;
    while (node != nullptr) {
        // Both addresses have to be read before the fields are overwritten with distances below,
        // otherwise the record and the next node could no longer be found.
        auto* rec = reinterpret_cast<unsigned char*>(Get<uintptr_t>(node + offsetof(VEXO_ENCLOSURE_LIST, enclosure)));
        auto* next = reinterpret_cast<unsigned char*>(Get<uintptr_t>(node + offsetof(VEXO_ENCLOSURE_LIST, next)));
        // These five are measured from the record, while the node's own two references are
        // measured from the node. FileChunks resolves them from the same two bases.
        for (std::size_t field : {offsetof(VEXO_ENCLOSURE_INFO, diskIDs), offsetof(VEXO_ENCLOSURE_INFO, cacheIDs),
                                  offsetof(VEXO_ENCLOSURE_INFO, widePorts), offsetof(VEXO_ENCLOSURE_INFO, HBAInfoList),
                                  offsetof(VEXO_ENCLOSURE_INFO, expanderInfoList)})
            StoreDistance(rec + field, rec);
        StoreDistance(node + offsetof(VEXO_ENCLOSURE_LIST, enclosure), node);
        StoreDistance(node + offsetof(VEXO_ENCLOSURE_LIST, next), node);
        node = next;
    }
}

// Number of records of `stride` bytes from `first` on, each one's next word at `nextAt` telling
// whether another follows; -1 when they run past `end`.
[[nodiscard]] int CountRecords(const unsigned char* first, const unsigned char* end, std::size_t stride,
                               std::size_t nextAt) {
    int n = 0;
    // The value of the next word is not followed, as it is an address from the process that wrote
    // the file. Example: next words of non-zero, non-zero and 0 give 3. The bound is tested before
    // the word is read.
    for (const unsigned char* r = first;; r += stride) {
        if (r + stride > end) return -1;
        ++n;
        if (Get<uint64_t>(r + nextAt) == 0) return n;
    }
}

// One enclosure of a file-form block: where it starts and how it is laid out there.
struct FileChunk {
    std::size_t at;
    ChunkLayout layout;
    int hbas;
    int expanders;
    uint64_t next;  // distance to the next node, 0 for the last
};

// The enclosures of a file-form block (trailer excluded from `size`), nothing when it is damaged.
[[nodiscard]] std::optional<std::vector<FileChunk>> FileChunks(const unsigned char* block, std::size_t size) {
    std::vector<FileChunk> chunks;
    const unsigned char* end = block + size;
    // `at` never exceeds size, because the step at the end of the loop is checked against what is
    // left, so size - at cannot wrap. The step is also non-zero there, so the loop moves forward
    // and ends.
    for (std::size_t at = 0;;) {
        if (size - at < sizeof(VEXO_ENCLOSURE_LIST)) return std::nullopt;
        const auto node = Get<VEXO_ENCLOSURE_LIST>(block + at);
        const auto recDist = reinterpret_cast<uintptr_t>(node.enclosure);
        // The order of the tests matters: recDist must be known not to exceed the remaining bytes
        // before it is subtracted from them, or the unsigned difference would wrap to a huge value
        // and pass.
        if (recDist == 0 || recDist > size - at || size - at - recDist < sizeof(VEXO_ENCLOSURE_INFO))
            return std::nullopt;
        const unsigned char* rec = block + at + recDist;
        const auto enc = Get<VEXO_ENCLOSURE_INFO>(rec);
        // A negative count would turn into an enormous size when LayoutOf converts it to size_t.
        if (enc.diskMax < 0 || enc.widePortNumber < 0) return std::nullopt;
        FileChunk chunk{at, {}, 0, 0, reinterpret_cast<uintptr_t>(node.next)};
        const auto hbaDist = reinterpret_cast<uintptr_t>(enc.HBAInfoList);
        const auto expDist = reinterpret_cast<uintptr_t>(enc.expanderInfoList);
        // Limits the distances before they are added to the record's address. CountRecords then
        // checks record by record that the run stays inside the block.
        if (hbaDist > size || expDist > size) return std::nullopt;
        if (hbaDist != 0)
            chunk.hbas = CountRecords(rec + hbaDist, end, sizeof(VEXO_HBA_INFO), offsetof(VEXO_HBA_INFO, next));
        if (expDist != 0)
            chunk.expanders =
                CountRecords(rec + expDist, end, sizeof(VEXO_EXPANDER_INFO), offsetof(VEXO_EXPANDER_INFO, next));
        if (chunk.hbas < 0 || chunk.expanders < 0) return std::nullopt;
        // The counts have to come first, since the file does not store them and the places of the
        // expanders and the number depend on them.
        chunk.layout = LayoutOf(&enc, chunk.hbas, chunk.expanders, recDist);
        if (chunk.layout.size > size - at) return std::nullopt;
        // Every part must lie inside the enclosure.
        for (std::size_t field : {offsetof(VEXO_ENCLOSURE_INFO, diskIDs), offsetof(VEXO_ENCLOSURE_INFO, cacheIDs),
                                  offsetof(VEXO_ENCLOSURE_INFO, widePorts), offsetof(VEXO_ENCLOSURE_INFO, HBAInfoList),
                                  offsetof(VEXO_ENCLOSURE_INFO, expanderInfoList)})
            if (recDist + Get<uint64_t>(rec + field) > chunk.layout.size) return std::nullopt;
        chunks.push_back(chunk);
        if (chunk.next == 0) return chunks;
        if (chunk.next > size - at) return std::nullopt;
        at += chunk.next;
    }
}

// Rounds up to a multiple of 8 and keeps exact multiples: 13 becomes 16, and 16 stays 16.
[[nodiscard]] std::size_t Align8(std::size_t n) { return (n + 7U) & ~static_cast<std::size_t>(7U); }

// Where an enclosure of a file-form block goes in the block read. The node starts at a multiple
// of 8 and the record at the next multiple of 8 past the node (the file's distance need not be
// one), its parts following gapless as in the file, so that the enclosure number is where
// VEXOEnclosureIdGet looks. An odd count of disk and cache identifiers leaves the wide ports, HBA
// and expander records off a multiple of 8: the record then refers to an aligned copy of them
// placed after the enclosure.
struct MemChunk {
    ChunkLayout layout;       // the gapless copy
    std::size_t aligned = 0;  // the aligned copy of the wide ports, HBAs and expanders, 0 = none
    std::size_t size = 0;     // the whole
};

[[nodiscard]] MemChunk MemLayoutOf(const ChunkLayout& file) {
    // The record moves up to the next multiple of 8 and never into the node, and everything behind
    // it moves by the same amount, so the gapless order is kept. Example: if a node took 40 bytes,
    // a stored distance of 44 would become 48 and the shift would be 4.
    const std::size_t shift =
        Align8(std::max(file.record, sizeof(VEXO_ENCLOSURE_LIST))) - file.record;
    MemChunk m;
    m.layout = file;
    for (std::size_t* off : {&m.layout.record, &m.layout.disks, &m.layout.caches, &m.layout.ports,
                             &m.layout.hbas, &m.layout.expanders, &m.layout.number, &m.layout.size})
        *off += shift;
    m.size = m.layout.size;
    // Example: ports at 100, HBAs at 140, the number at 300 and a size of 304. As 100 is not a
    // multiple of 8, the 200 bytes from 100 to 300 get a second place at 304 and the whole takes
    // 504 bytes. The gapless bytes stay too, because the number is found by counting past them.
    if (m.layout.ports % 8 != 0 && m.layout.number > m.layout.ports) {
        m.aligned = Align8(m.layout.size);
        m.size = m.aligned + (m.layout.number - m.layout.ports);
    }
    return m;
}

// The list of a file-form block as a new block of its own, each enclosure at a multiple of 8 and
// its distances turned back into references; nothing when the block is damaged.
[[nodiscard]] Block FromFileForm(const unsigned char* file, std::size_t size) {
    const auto chunks = FileChunks(file, size);
    if (!chunks) return nullptr;
    std::size_t total = 0;
    // The rounding must match the way `at` advances in the loop below. Example: sizes 500 and 100
    // give a total of 504 + 100 = 604, and the second enclosure is then placed at 504.
    for (const auto& c : *chunks) total = Align8(total) + MemLayoutOf(c.layout).size;
    // calloc leaves the alignment gaps between the copied parts zeroed.
    Block block(static_cast<unsigned char*>(std::calloc(total > 0 ? total : 1, 1)));
    if (!block) return nullptr;
    std::size_t at = 0;
    for (std::size_t i = 0; i < chunks->size(); ++i) {
        const FileChunk& c = (*chunks)[i];
        const MemChunk m = MemLayoutOf(c.layout);
        unsigned char* out = block.get() + at;
        // The stored distance to the record may be smaller than a node, in which case the copy
        // stops where the record begins.
        std::memcpy(out, file + c.at, std::min(c.layout.record, sizeof(VEXO_ENCLOSURE_LIST)));
        // Copies the record, its parts and the number in one piece, since MemLayoutOf shifted them
        // all by the same amount.
        std::memcpy(out + m.layout.record, file + c.at + c.layout.record, c.layout.size - c.layout.record);
        // Where the wide ports, HBAs and expanders are read from: the gapless copy, or the aligned one.
        const std::size_t ports = m.aligned != 0 ? m.aligned : m.layout.ports;
        if (m.aligned != 0) std::memcpy(out + ports, out + m.layout.ports, m.layout.number - m.layout.ports);
        auto* node = reinterpret_cast<VEXO_ENCLOSURE_LIST*>(out);
        auto* enc = At<VEXO_ENCLOSURE_INFO>(out, m.layout.record);
        // Taken from the rounded end of this enclosure and not from the file's next distance,
        // because sizes here can differ from those in the file.
        const std::size_t nextAt = Align8(at + m.size);
        node->enclosure = enc;
        node->next = i + 1 < chunks->size() ? At<VEXO_ENCLOSURE_LIST>(block.get(), nextAt) : nullptr;
        node->oneBlock = 1;
        // From here on a stored distance counts only as zero or not. The new address comes from
        // the computed layout, so a part is found where LayoutOf places it.
        enc->diskIDs = enc->diskIDs ? At<uint32_t>(out, m.layout.disks) : nullptr;
        enc->cacheIDs = enc->cacheIDs ? At<int32_t>(out, m.layout.caches) : nullptr;
        enc->widePorts = enc->widePorts ? At<VEXO_WIDE_PORT>(out, ports) : nullptr;
        // The offset within the region is the same in both copies, so adding it to `ports` works
        // for either one. With the region copied from 100 to 304 and the HBAs at 140, they are
        // read at 304 + 140 - 100 = 344.
        enc->HBAInfoList = c.hbas > 0 ? At<VEXO_HBA_INFO>(out, ports + m.layout.hbas - m.layout.ports) : nullptr;
        enc->expanderInfoList =
            c.expanders > 0 ? At<VEXO_EXPANDER_INFO>(out, ports + m.layout.expanders - m.layout.ports) : nullptr;
        // The next fields still hold addresses from the writing process and must be replaced
        // before anything walks these lists.
        for (int h = 0; h < c.hbas; ++h) enc->HBAInfoList[h].next = h + 1 < c.hbas ? &enc->HBAInfoList[h + 1] : nullptr;
        for (int e = 0; e < c.expanders; ++e)
            enc->expanderInfoList[e].next = e + 1 < c.expanders ? &enc->expanderInfoList[e + 1] : nullptr;
        // Operations and path records of the writer mean nothing here.
        enc->pfnDiskLedSet = nullptr;
        enc->pfnDiskLedSetAll = nullptr;
        enc->pathRecords[0] = nullptr;
        enc->pathRecords[1] = nullptr;
        at = nextAt;
    }
    return block;
}

// ---------------------------------------------------------------------------------------------
// Files.

// Holds an exclusive advisory lock on a descriptor for a scope.
class FileLock {
  public:
    // Blocks until the lock is granted. flock is advisory, so it holds off just those that also
    // lock the file. The descriptor is borrowed and has to stay open for as long as this object
    // lives.
    explicit FileLock(int fd) : fd_(fd) { ::flock(fd_, LOCK_EX); }
    ~FileLock() { ::flock(fd_, LOCK_UN); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

  private:
    int fd_;
};

// Any failure of stat counts as absent, a missing permission on the way included. Symbolic links
// are followed.
[[nodiscard]] bool Exists(const char* path) {
    struct stat st {};
    return ::stat(path, &st) == 0;
}

[[nodiscard]] int VarLibFolderCreate() {
    if (::mkdir(kVarLibDir, 0755) == 0 || errno == EEXIST) return 0;
    VLIBC_ERR_SET(ERR_MKDIR_FAILED);
    return -1;
}

[[nodiscard]] int WriteCacheTemp(const unsigned char* block, std::size_t size) {
    vexo::UniqueFd fd(::open(VEXO_ENC_LIST_CACHE_TMP, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        VLIBC_ERR_SET(ERR_OPEN_FAILED);
        VLOG_ERR("Failed to open shared status file, %s", VEXO_ENC_LIST_CACHE_TMP);
        return -1;
    }
    // Declared after the descriptor so that it is destroyed first and unlocks while the descriptor
    // is still open.
    FileLock lock(fd.get());
    const ssize_t n = ::write(fd.get(), block, size);
    // A single write is made, so a short write is a failure and is not continued.
    if (n != static_cast<ssize_t>(size)) {
        VLIBC_ERR_SET(ERR_WRITE_FAILED);
        VLOG_ERR("Failed to write whole enclosure info information, read size:%zd, errno:%d", n, errno);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Location label.

// The enclosure type of the appliance's own chassis, 0 when unknown.
[[nodiscard]] uint32_t ApplianceEncType() {
    char model[256];
    if (VEXOEnclosureFileContentGet(kHwVersionFile, model, sizeof(model)) != 0) return 0;
    return VEXOEnclosureApplianceTypeGet(model);
}

// The host and the expander a disk hangs on (from the real path of its /sys/block node).
struct DiskPlace {
    std::string host;
    std::string expander;  // empty: directly on the HBA
};

[[nodiscard]] std::optional<DiskPlace> DiskPlaceGet(const std::string& blockPath) {
    char real[PATH_MAX];
    if (::realpath(blockPath.c_str(), real) == nullptr) return std::nullopt;
    DiskPlace place;
    // A later path component overwrites an earlier match, so with cascaded expanders the one
    // nearest the disk is kept. Example:
    // .../host0/port-0:0/expander-0:0/.../expander-0:1/.../block/sas3 gives host0 and
    // expander-0:1.
    std::string_view rest(real);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        if (part.find("host") != std::string_view::npos) place.host = part;
        if (part.find("expander") != std::string_view::npos) place.expander = part;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    // A path without a host component is not usable, while one without an expander is normal and
    // means that the disk hangs directly on the HBA.
    if (place.host.empty()) return std::nullopt;
    return place;
}

// The enclosure type of the disk's place: the expander's model, or the internal controller's.
[[nodiscard]] uint32_t PlaceEncType(const DiskPlace& place) {
    // Type 0 stands for unknown on all paths. An expander is asked for its unit model first and
    // for the secondary model when that gives 0. Without an expander, the disk belongs to the
    // appliance's own chassis provided that the host's board is an internal controller.
    if (!place.expander.empty()) {
        uint32_t model = VEXOEnclosureUnitModelIDGet(place.expander.c_str());
        if (model == 0) model = VEXOEnclosureSecondaryModelIDGet(place.expander.c_str());
        return model == 0 ? 0 : VEXOEnclosureTypeOfModel(model);
    }
    char board[256];
    const std::string boardFile = "/sys/class/scsi_host/" + place.host + "/board_name";
    if (VEXOEnclosureFileContentGet(boardFile.c_str(), board, sizeof(board)) != 0) return 0;
    return VEXOEnclosureInternalControllerGet(board) != 0 ? ApplianceEncType() : 0;
}

// The type record of the disk's place: model name and internal flag.
struct PlaceType {
    std::string model;  // without the vendor prefix
    bool internal = false;
};

[[nodiscard]] std::optional<PlaceType> PlaceTypeGet(const DiskPlace& place) {
    const uint32_t type = PlaceEncType(place);
    if (type == 0) {
        VLOG_ERR("Unknown enclosure model ID");
        return std::nullopt;
    }
    VEXO_ENCLOSURE_INFO* raw = nullptr;
    if (VEXOEnclosureInfoInit(&raw, type) != 0) {
        VLOG_ERR("Failed to get model spec of %d", static_cast<int>(type));
        return std::nullopt;
    }
    // Owns the temporary record from here on. The name below is a view into it, so it is copied
    // into a string before the record is freed.
    std::unique_ptr<VEXO_ENCLOSURE_INFO, decltype(&VEXOEnclosureInfoFree)> enc(raw, VEXOEnclosureInfoFree);
    std::string_view name(enc->modelName);
    if (name.starts_with(kModelPrefix)) name.remove_prefix(kModelPrefix.size());
    return PlaceType{std::string(name), enc->isInternal != 0};
}

// The number of the enclosure behind an expander from the mapping, waiting for the key.
[[nodiscard]] std::optional<std::string> MappedNumber(const std::string& expander) {
    char node[64];
    if (VEXOSESExpanderDevNodeGet(expander.c_str(), node, sizeof(node)) != 0) return std::nullopt;
    // The mapping is keyed by the expander's device node path, the same form of key that
    // VEXOEnclosureIdGet builds from the master expander.
    const std::string key = std::string("/dev/") + node;
    for (int attempt = 1; attempt <= kIdTries; ++attempt) {
        char value[64];
        if (VLIBCFileGetKeyValue(VEXO_ENC_ID_MAPPING, key.c_str(), value, sizeof(value), 0) > 0) return std::string(value);
        if (attempt < kIdTries) PauseMs(g_idRetryPauseMs);
    }
    VLOG_ERR("Get enclosure ID(%s) failed exceed max times", key.c_str());
    return std::nullopt;
}

[[nodiscard]] int CopyLabel(char* szLabel, int cbLabel, const std::string& label) {
    // The terminating zero needs a byte as well, so equality is already too small: a label of 6
    // characters fits a buffer of 7 but not one of 6. Nothing is written on failure.
    if (static_cast<int>(label.size()) >= cbLabel) {
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    std::memcpy(szLabel, label.c_str(), label.size() + 1);
    return 0;
}

// The enclosure of a vanished disk from the snapshot list.
struct SnapshotEnc {
    std::string model;
    bool internal = false;
    int number = 0;
};

[[nodiscard]] std::optional<SnapshotEnc> SnapshotEncGet(std::string_view dev) {
    if (dev.starts_with("/dev/")) dev.remove_prefix(5);
    unsigned disk = 0;
    // The number is read up to the first non-digit, so "/dev/sas12" and "sas12p1" both give disk
    // 12. Names that do not begin with "sas" cannot be looked up in the snapshot.
    if (!dev.starts_with("sas") || std::sscanf(std::string(dev.substr(3)).c_str(), "%u", &disk) != 1) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        VLOG_ERR("failed to find enclosure by disk id, even in snap shot :%d" VLIBC_ERR_FMT, 0, VLIBC_ERR_ARGS);
        return std::nullopt;
    }
    VEXO_ENCLOSURE_LIST* raw = nullptr;
    if (VEXOEnclosureListSnapShotGet(&raw) != 0) {
        VLOG_ERR("failed to find enclosure list in snap shot" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return std::nullopt;
    }
    // `enc` found below points into this list, so the model and number are copied into the result
    // before the list goes out of scope.
    vexo::EnclosureList list(raw);
    VEXO_ENCLOSURE_INFO* enc = nullptr;
    if (VEXOEnclosureGetByDiskID(list.get(), &enc, disk) != 0) {
        VLOG_ERR("failed to find enclosure by disk id, even in snap shot :%d" VLIBC_ERR_FMT, static_cast<int>(disk),
                 VLIBC_ERR_ARGS);
        return std::nullopt;
    }
    char model[sizeof(enc->modelName)];
    if (VEXOEnclosureModelGet(enc, model, sizeof(model)) != 0) {
        VLOG_ERR("Fail to VEXOEnclosureModelGet().");
        return std::nullopt;
    }
    SnapshotEnc out;
    std::string_view name(model);
    if (name.starts_with(kModelPrefix)) name.remove_prefix(kModelPrefix.size());
    out.model = name;
    out.internal = enc->isInternal != 0;
    if (VEXOEnclosureIdGet(enc, &out.number) != 0) {
        VLOG_ERR("Fail to get enclosure id, %llx", static_cast<unsigned long long>(enc->unique));
        return std::nullopt;
    }
    return out;
}

// The physical disk of a device and whether its /sys/block node exists.
[[nodiscard]] std::optional<std::string> PhysicalDisk(const char* szDev) {
    char disk[64];
    if (VEXODiskPhysicalNameGet(szDev, disk, sizeof(disk)) != 0) {
        VLOG_ERR("Failed to get phyical disk of device %s", szDev);
        return std::nullopt;
    }
    return std::string(disk);
}

// Where a disk sits: the model of its enclosure type and whether it is internal, from its
// /sys/block node, or from the snapshot list when the disk has vanished.
struct DiskLocation {
    std::string model;
    bool internal = false;
    std::string expander;    // the expander it hangs on, empty on an HBA
    bool vanished = false;   // found in the snapshot
    int snapshotNumber = 0;  // the enclosure number the snapshot carries
};

[[nodiscard]] std::optional<DiskLocation> LocateDisk(const char* szDev) {
    const auto disk = PhysicalDisk(szDev);
    if (!disk) return std::nullopt;
    const std::string block = "/sys/block/" + *disk;
    DiskLocation loc;
    // A missing node means that the disk is gone, so its place can no longer be read from sysfs
    // and the snapshot has to answer. The expander stays empty in that case, and the number comes
    // from the snapshot instead of the mapping.
    if (!Exists(block.c_str())) {
        VLOG(LOG_INFO, "Device not exist, try snap shot :%s", szDev);
        const auto snap = SnapshotEncGet(szDev);
        if (!snap) return std::nullopt;
        loc.model = snap->model;
        loc.internal = snap->internal;
        loc.vanished = true;
        loc.snapshotNumber = snap->number;
        return loc;
    }
    const auto place = DiskPlaceGet(block);
    if (!place) {
        VLIBC_ERR_SET(ERR_NOT_EXIST);
        VLOG_ERR("Failed to get host and expander name of %s", block.c_str());
        return std::nullopt;
    }
    const auto type = PlaceTypeGet(*place);
    if (!type) return std::nullopt;
    loc.model = type->model;
    loc.internal = type->internal;
    loc.expander = place->expander;
    return loc;
}

}  // namespace

void VEXOEnclosureEnumRetryPauseSet(int ms) { g_enumRetryPauseMs = ms; }
void VEXOEnclosureIdRetryPauseSet(int ms) { g_idRetryPauseMs = ms; }

// Reorders the list in place and updates *ppList to the new first node. The failing paths return
// before anything is relinked and leave *pSortStatus unwritten. EncHeadGet has to find a head, and
// its encType picks the sort.
int VEXOEnclosureListSort(VEXO_ENCLOSURE_LIST** ppList, uint32_t* pSortStatus) {
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    VEXO_ENCLOSURE_LIST* head = EncHeadGet(*ppList);
    if (head == nullptr) {
        VLIBC_ERR_SET(ERR_NOT_EXIST);
        VLOG_ERR("Can not find enclosure list's head");
        return -1;
    }
    const uint32_t type = head->enclosure->encType;
    if (In(kDualLinkHeads, type)) return VEXOEnclosureListSortDualLink(ppList, head, pSortStatus);
    if (In(kBananaSplitHeads, type)) return VEXOEnclosureListSortBananaSplit(ppList, head, pSortStatus);
    if (In(kDualChainHeads, type)) return VEXOEnclosureListSortDualChain(ppList, head, pSortStatus);
    VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
    VLOG_ERR("Unknown model id as head %d", static_cast<int>(type));
    VLOG_ERR("Fail to VEXOEnclosureListSort()");
    return -1;
}

int VEXOEnclosureEnumByValidLink(VEXO_ENCLOSURE_LIST** ppList, uint32_t* pSortStatus) {
    if (ppList == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    VEXO_ENCLOSURE_LIST* raw = nullptr;
    if (VEXOEnclosureListEnum(&raw) != 0) return -1;
    vexo::EnclosureList list(raw);
    uint32_t status = 0;
    if (list) {
        // The sort may put another node first, so ownership is handed over and taken back with the
        // new head before the result is examined. That way a failed sort still frees the whole
        // list.
        VEXO_ENCLOSURE_LIST* head = list.release();
        const int rc = VEXOEnclosureListSort(&head, &status);
        list.reset(head);
        if (rc != 0) return -1;
    }
    // An empty enumeration skips the sort and succeeds with a null list and status 0. The outputs
    // are written on success alone.
    if (pSortStatus != nullptr) *pSortStatus = status;
    *ppList = list.release();
    return 0;
}

// Returns the bytes used, trailer included, so a null list gives a block of 32 bytes. The
// references written are addresses inside pBlock, which therefore must not be moved or copied
// elsewhere before ToFileForm has turned them into distances. On failure the block may be partly
// written.
int VEXOEnclosureListSerialize(const VEXO_ENCLOSURE_LIST* pList, void* pBlock, int cbBlock) {
    if (pBlock == nullptr || cbBlock < 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    auto* base = static_cast<unsigned char*>(pBlock);
    const auto room = static_cast<std::size_t>(cbBlock);
    std::size_t used = 0;
    for (const auto* node = pList; node != nullptr; node = node->next) {
        const VEXO_ENCLOSURE_INFO* enc = node->enclosure;
        if (enc == nullptr) {
            VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
            return -1;
        }
        const ChunkLayout c =
            LayoutOf(enc, Count(enc->HBAInfoList), Count(enc->expanderInfoList), sizeof(VEXO_ENCLOSURE_LIST));
        // `used` grows just after this test, so it never exceeds room and the unsigned subtraction
        // cannot wrap.
        if (c.size > room - used) {
            VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
            return -1;
        }
        // The next enclosure begins right after this one's number, with no rounding. Its address
        // is stored before it is known to fit; if it does not, the call fails and the block is not
        // to be used.
        VEXO_ENCLOSURE_LIST* next = node->next ? At<VEXO_ENCLOSURE_LIST>(base, used + c.size) : nullptr;
        SerializeOne(base + used, c, node, next);
        used += c.size;
    }
    if (sizeof(Trailer) > room - used) {
        VLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    Put(base + used, kTrailer);
    return static_cast<int>(used + sizeof(Trailer));
}

// On success the caller owns the block and must release it with free. The return value is the
// number of bytes used, which can be less than the size allocated. An empty list is an error here,
// although VEXOEnclosureListSerialize accepts one.
int VEXOEnclosureSerializedListGet(void** ppBlock) {
    if (ppBlock == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    vexo::EnclosureList list;
    for (int count = 1;; ++count) {
        VEXO_ENCLOSURE_LIST* raw = nullptr;
        if (VEXOEnclosureEnumByValidLink(&raw, nullptr) != 0) {
            VLOG_ERR("failed to enum enclosure lists");
            return -1;
        }
        list.reset(raw);
        if (!list) {
            VLIBC_ERR_SET(ERR_NOT_EXIST);
            return -1;
        }
        // An incomplete list is dropped and enumerated again after a pause. At the tenth attempt
        // it is kept and serialized as it stands, so a cache may be built from partial
        // information.
        if (!list->incomplete) break;
        if (count == kEnumTries) {
            VLOG_ERR("Enclosure enumernation retry up to limit. Be aware of incompelete information.");
            break;
        }
        list.reset();
        VLOG_ERR("Enclosure list not ready yet. Retry after 500ms. Count:%d", count);
        PauseMs(g_enumRetryPauseMs);
    }
    // The size needed is not computed in advance: the list is serialized into larger and larger
    // blocks until it fits, and a block that was too small is freed at the end of its pass. A list
    // needing 2500 bytes succeeds at the third size, 3072.
    for (int size = kBlockStep; size <= kBlockMax; size += kBlockStep) {
        Block block(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(size))));
        if (!block) {
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            VLOG_ERR("failed to create intra-process memory, %d", errno);
            return -1;
        }
        const int used = VEXOEnclosureListSerialize(list.get(), block.get(), size);
        if (used >= 0) {
            *ppBlock = block.release();
            return used;
        }
    }
    VLOG_ERR("serialize too many times, exceed our default limit %d, %d", kBlockMax / kBlockStep, errno);
    return -1;
}

// Enumerates, serializes, converts to distances and writes to a temporary file, which is then
// renamed over the cache. Readers opening the cache path thus find the old file or the new one,
// not a half-written one.
int VEXOEnclosureListCacheUpdate() {
    if (VEXOEnclosureRunVexosasFolderCreate() != 0) return -1;
    void* raw = nullptr;
    const int size = VEXOEnclosureSerializedListGet(&raw);
    Block block(static_cast<unsigned char*>(raw));
    if (size < 0) {
        VLOG_ERR("failed to get serialized enclosure list");
        return -1;
    }
    ToFileForm(block.get());
    if (WriteCacheTemp(block.get(), static_cast<std::size_t>(size)) != 0) return -1;
    if (Exists(VEXO_ENC_LIST_CACHE_TMP)) {
        // The copy has to be made before the rename, after which the temporary name no longer
        // exists. Failing to create the folder or to copy is logged and does not keep the cache
        // itself from being replaced.
        if (VLIBCConfSupportMultipath()) {
            if (VarLibFolderCreate() != 0) {
                VLOG_ERR("VEXOEnclosureVarLibFolderCreate Fail");
            } else if (VLIBCExecl("/bin/cp", VLIBC_FORK_TOOL, "-f", VEXO_ENC_LIST_CACHE_TMP, VEXO_ENC_LIST_CACHE_COPY,
                                  nullptr) != 0) {
                VLOG_ERR("cp failed: Src=%s Dest=%s", VEXO_ENC_LIST_CACHE_TMP, VEXO_ENC_LIST_CACHE_COPY);
            }
        }
        if (::rename(VEXO_ENC_LIST_CACHE_TMP, VEXO_ENC_LIST_CACHE) != 0) {
            VLIBC_ERR_SET(ERR_RENAME_FAILED);
            VLOG_ERR("rename fail");
        }
    }
    return 0;
}

// On success *ppList is a list in a single block that belongs to the caller, a freshly enumerated
// list, or null when the file holds nothing but the trailer.
int VEXOEnclosureListGetFromFile(VEXO_ENCLOSURE_LIST** ppList, const char* szPath) {
    if (ppList == nullptr || szPath == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    struct stat st {};
    if (::stat(szPath, &st) != 0) {
        VLIBC_ERR_SET(ERR_STAT_FAILED);
        VLOG_ERR("Failed to stat %s", szPath);
        return -1;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    // An empty file still gets a one-byte allocation, since malloc(0) may return null and would
    // look like a lack of memory. The file then fails the trailer test below.
    Block block(static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1)));
    if (!block) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        VLOG_ERR("Failed to create memory for enclosure status");
        return -1;
    }
    {
        vexo::UniqueFd fd(::open(szPath, O_RDONLY | O_CLOEXEC));
        if (!fd) {
            VLIBC_ERR_SET(ERR_OPEN_FAILED);
            VLOG_ERR("Failed to open shared status file, %s", szPath);
            return -1;
        }
        // The inner scope ends the lock and closes the file before the slower steps, which may
        // include a full enumeration. As the lock is exclusive, readers also wait for one another.
        FileLock lock(fd.get());
        const ssize_t n = ::read(fd.get(), block.get(), size);
        if (n != static_cast<ssize_t>(size)) {
            VLIBC_ERR_SET(ERR_READ_FAILED);
            VLOG_ERR("Failed to read whole file information, read size:%zd, errno:%d", n, errno);
            return -1;
        }
    }
    // The length is tested first so that the trailer's position cannot fall before the block. A
    // file of another version is no error: the hardware is enumerated instead, and the file is
    // left as it is.
    if (size < sizeof(Trailer) || std::memcmp(block.get() + size - sizeof(Trailer), &kTrailer, sizeof(Trailer)) != 0) {
        VLOG(LOG_WARNING, "VEXOSAS: Cache header is not the newest version, not using cache.");
        if (VEXOEnclosureEnumByValidLink(ppList, nullptr) != 0) {
            VLOG_ERR("VEXOSAS: failed to enum enclosure lists");
            return -1;
        }
        return 0;
    }
    if (size == sizeof(Trailer)) {
        *ppList = nullptr;
        return 0;
    }
    // The bytes read are only the source here. The result is a separate aligned block, and the
    // read buffer is freed on return.
    Block list = FromFileForm(block.get(), size - sizeof(Trailer));
    if (!list) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        VLOG_ERR("VEXOSAS: failed to transfer list info from read buffer");
        return -1;
    }
    *ppList = reinterpret_cast<VEXO_ENCLOSURE_LIST*>(list.release());
    return 0;
}

int VEXOEnclosureListCacheGet(VEXO_ENCLOSURE_LIST** ppList) {
    if (ppList == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A missing cache is built on demand. The second check, not the result of the update, decides
    // whether to go on, so a file put there by someone else in the meantime serves as well.
    if (!Exists(VEXO_ENC_LIST_CACHE)) {
        (void)VEXOEnclosureListCacheUpdate();
        if (!Exists(VEXO_ENC_LIST_CACHE)) {
            VLIBC_ERR_SET(ERR_STAT_FAILED);
            VLOG_ERR("Failed to stat shared status file.");
            return -1;
        }
    }
    return VEXOEnclosureListGetFromFile(ppList, VEXO_ENC_LIST_CACHE);
}

int VEXOEnclosureListSnapShotGet(VEXO_ENCLOSURE_LIST** ppList) {
    return VEXOEnclosureListGetFromFile(ppList, VEXO_ENC_LIST_SNAPSHOT);
}

// There are three sources, tried in this order: the number stored behind a serialized record, 0
// for an internal enclosure, and the mapping entry of the master expander. *pId is left alone on
// failure.
int VEXOEnclosureIdGet(const VEXO_ENCLOSURE_INFO* pEnc, int* pId) {
    if (pEnc == nullptr || pId == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // The number is read at an address relative to pEnc, so such a record must stay in its block:
    // a copy of the structure alone would lead to unrelated memory. The lists are walked just to
    // count their records, so an aligned copy of them elsewhere does not disturb the result.
    if (pEnc->numberFollows == 1) {
        const ChunkLayout c = LayoutOf(pEnc, Count(pEnc->HBAInfoList), Count(pEnc->expanderInfoList), 0);
        std::memcpy(pId, reinterpret_cast<const unsigned char*>(pEnc) + c.number, sizeof(*pId));
        return 0;
    }
    if (pEnc->isInternal == 1) {
        *pId = 0;
        return 0;
    }
    const VEXO_EXPANDER_INFO* master = pEnc->expanderInfoList;
    while (master != nullptr && !master->isMaster) master = master->next;
    if (master == nullptr) {
        VLIBC_ERR_SET(ERR_NOT_EXIST);
        return -1;
    }
    const std::string key = std::string("/dev/") + master->devName;
    char value[64];
    // One lookup without waiting, unlike MappedNumber, which repeats it until the key appears.
    if (VLIBCFileGetKeyValue(VEXO_ENC_ID_MAPPING, key.c_str(), value, sizeof(value), 0) <= 0) return -1;
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    // No digits at all is an error, while text after the digits is ignored: "12x" gives 12.
    if (end == value) {
        VLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    *pId = static_cast<int>(number);
    return 0;
}

// The enclosure returned points into pList and lives no longer than the list does. Identifier 0 is
// refused, so slots holding 0 can never match. If several enclosures hold the identifier, the
// first in list order is returned.
int VEXOEnclosureGetByDiskID(VEXO_ENCLOSURE_LIST* pList, VEXO_ENCLOSURE_INFO** ppEnc, uint32_t diskID) {
    if (pList == nullptr || ppEnc == nullptr || diskID == 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    for (auto* node = pList; node != nullptr; node = node->next) {
        VEXO_ENCLOSURE_INFO* enc = node->enclosure;
        if (enc == nullptr) continue;
        bool found = false;
        for (int i = 0; enc->diskIDs != nullptr && i < enc->diskMax; ++i) found = found || enc->diskIDs[i] == diskID;
        // Cache identifiers are signed, so they are converted before the comparison; a value of -1
        // is compared as 4294967295.
        for (uint32_t i = 0; enc->cacheIDs != nullptr && i < enc->cacheMax; ++i)
            found = found || static_cast<uint32_t>(enc->cacheIDs[i]) == diskID;
        if (found) {
            *ppEnc = enc;
            return 0;
        }
    }
    VLIBC_ERR_SET(ERR_NOT_EXIST);
    return -1;
}

int VEXOEnclosureModelGet(const VEXO_ENCLOSURE_INFO* pEnc, char* szModel, int cbModel) {
    if (pEnc == nullptr || szModel == nullptr || cbModel <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A name longer than cbModel - 1 characters is cut and the call still succeeds, in contrast to
    // CopyLabel, which refuses a label that does not fit.
    std::snprintf(szModel, static_cast<std::size_t>(cbModel), "%s", pEnc->modelName);
    return 0;
}

// Builds the label as the model, with "-" and the enclosure number for an external enclosure.
// Example: model M8 with number 2 gives "M8-2", and an internal enclosure gives "M8" alone. For a
// disk that is present, asking for the number can block for as long as MappedNumber waits.
int VEXOEnclosureModelGetByDev(const char* szDev, char* szLabel, int cbLabel, int isWithNumber) {
    if (szDev == nullptr || szLabel == nullptr || cbLabel <= 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const auto loc = LocateDisk(szDev);
    if (!loc) return -1;
    // A vanished disk has no expander name to look up in the mapping, so the number recorded in
    // the snapshot is used.
    if (loc->vanished) {
        if (loc->internal) return CopyLabel(szLabel, cbLabel, loc->model);
        return CopyLabel(szLabel, cbLabel, loc->model + "-" + std::to_string(loc->snapshotNumber));
    }
    // The number belongs to an enclosure behind an expander, so without one there is no mapping
    // key and the bare model is the answer.
    if (!isWithNumber || loc->internal || loc->expander.empty()) return CopyLabel(szLabel, cbLabel, loc->model);
    const auto number = MappedNumber(loc->expander);
    if (!number) return -1;
    return CopyLabel(szLabel, cbLabel, loc->model + "-" + *number);
}

// Uses the same lookup as the label, so a vanished disk is answered from the snapshot.
// *pIsInternal is written on success alone, as 0 or 1.
int VEXOEnclosureIsInternalByDev(const char* szDev, int* pIsInternal) {
    if (szDev == nullptr || pIsInternal == nullptr) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const auto loc = LocateDisk(szDev);
    if (!loc) return -1;
    *pIsInternal = loc->internal ? 1 : 0;
    return 0;
}
