// VLIBSZHASH: a string-to-string map in one heap block. The 24-byte header is followed by nBucket
// pair slots of 16 bytes and then by the string area, which fills upward. Slots are found by
// linear probing from the key's home slot; a removed key leaves a deleted slot (key pointer
// cleared, value pointer kept) that does not end a probe walk.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/errslot.h"
#include "core/szlist.h"

namespace {

constexpr int64_t kHeader = sizeof(VLIBSZHASH);
constexpr int64_t kSlot = sizeof(VLIBSZPAIR);
constexpr int32_t kNewBuckets = 31;
constexpr int32_t kMinSize = 512;

static_assert(kSlot == 16);

char* StringArea(VLIBSZHASH* pHash) {
    return reinterpret_cast<char*>(&pHash->rgPair[pHash->nBucket]);
}

// Wrap-around sum of the key read as 32-bit little-endian words, the tail padded with zeros.
uint32_t KeySum(const char* szKey) {
    const auto* p = reinterpret_cast<const unsigned char*>(szKey);
    size_t len = std::strlen(szKey);
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        sum += static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
               static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
    }
    uint32_t tail = 0;
    for (size_t k = 0; i + k < len; ++k) tail |= static_cast<uint32_t>(p[i + k]) << (8 * k);
    return sum + tail;
}

struct Probe {
    int found = -1;  // slot holding the key
    int free = -1;   // slot a new key would take
};

// The probe walk: from the home slot onward, wrapping, until the key, an empty slot, or the home
// slot again. A new key takes the home slot when it is empty, else the first slot without a key
// after it.
Probe Walk(const VLIBSZHASH* pHash, const char* szKey) {
    const int n = pHash->nBucket;
    const int home = static_cast<int>(KeySum(szKey) % static_cast<uint32_t>(n));
    Probe probe;
    int i = home;
    do {
        const VLIBSZPAIR& pair = pHash->rgPair[i];
        if (pair.szKey) {
            if (std::strcmp(pair.szKey, szKey) == 0) {
                probe.found = i;
                return probe;
            }
        } else {
            bool isEmpty = !pair.szValue;
            if (probe.free < 0 && (i != home || isEmpty)) probe.free = i;
            if (isEmpty) return probe;
        }
        i = i + 1 == n ? 0 : i + 1;
    } while (i != home);
    return probe;
}

// A fresh hash block with nBucket empty slots and a string area of nSize bytes.
VLIBSZHASH* NewBlock(int64_t nBucket, int64_t nSize) {
    if (nBucket <= 0 || nBucket > INT32_MAX || nSize <= 0 || nSize > INT32_MAX) return nullptr;
    int64_t bytes = kHeader + kSlot * nBucket + nSize;
    if (static_cast<uint64_t>(bytes) > SIZE_MAX) return nullptr;
    auto* pHash = static_cast<VLIBSZHASH*>(std::malloc(static_cast<size_t>(bytes)));
    if (!pHash) return nullptr;
    pHash->nSize = static_cast<int32_t>(nSize);
    pHash->nRemain = static_cast<int32_t>(nSize);
    pHash->nBucket = static_cast<int32_t>(nBucket);
    pHash->nItem = 0;
    std::memset(pHash->rgPair, 0, static_cast<size_t>(kSlot * nBucket));
    pHash->pszFree = StringArea(pHash);
    return pHash;
}

// Copies key and value one after the other at pszFree into the slot; the caller has checked the
// room.
void StorePair(VLIBSZHASH* pHash, int slot, const char* szKey, size_t lenKey, const char* szValue,
               size_t lenValue) {
    char* key = pHash->pszFree;
    std::memcpy(key, szKey, lenKey + 1);
    char* value = key + lenKey + 1;
    std::memcpy(value, szValue, lenValue + 1);
    pHash->rgPair[slot] = {key, value};
    pHash->pszFree = value + lenValue + 1;
    pHash->nRemain -= static_cast<int32_t>(lenKey + 1 + lenValue + 1);
    ++pHash->nItem;
}

// Makes room for `need` more string bytes and keeps a quarter of the slots free. Returns the hash
// itself when it has room, a new block holding every pair (the old block untouched and still the
// caller's), or absent when the new block cannot be had (ERR_OUT_OF_MEMORY).
VLIBSZHASH* Grow(VLIBSZHASH* pHash, int64_t need) {
    const int64_t freeSlots = pHash->nBucket - pHash->nItem;
    int64_t buckets = pHash->nBucket;
    if (static_cast<double>(freeSlots) / pHash->nBucket < 0.25) buckets = 4 * buckets - 5;
    if (need < pHash->nRemain && buckets == pHash->nBucket) return pHash;

    int64_t size = pHash->nSize;
    if (need >= pHash->nRemain) {
        int64_t avg = pHash->nItem > 0 ? pHash->nSize / pHash->nItem : need;
        size = pHash->nSize + avg * freeSlots + need;
    }
    VLIBSZHASH* pNew = NewBlock(buckets, size);
    if (!pNew) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < pHash->nBucket; ++i) {
        const VLIBSZPAIR& pair = pHash->rgPair[i];
        if (!pair.szKey) continue;
        int slot = Walk(pNew, pair.szKey).free;
        StorePair(pNew, slot, pair.szKey, std::strlen(pair.szKey), pair.szValue,
                  std::strlen(pair.szValue));
    }
    return pNew;
}

}  // namespace

VLIBSZHASH* VLIBCSzHashAlloc(int nSize) {
    VLIBSZHASH* pHash = NewBlock(kNewBuckets, nSize > kMinSize ? nSize : kMinSize);
    if (!pHash) VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
    return pHash;
}

void VLIBCSzHashFree(VLIBSZHASH* pHash) {
    std::free(pHash);
}

int VLIBCSzHashSetValue(VLIBSZHASH** ppHash, const char* szKey, const char* szValue) {
    if (!ppHash || !*ppHash || !szKey || !szValue) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    VLIBSZHASH* pHash = *ppHash;
    Probe probe = Walk(pHash, szKey);
    if (probe.found < 0 && probe.free < 0) return -1;  // every slot taken
    const size_t lenKey = std::strlen(szKey);
    const size_t lenValue = std::strlen(szValue);
    if (lenKey > INT32_MAX / 2 || lenValue > INT32_MAX / 2) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    if (probe.found >= 0) {
        char* old = pHash->rgPair[probe.found].szValue;
        if (lenValue <= std::strlen(old)) {
            std::memmove(old, szValue, lenValue + 1);  // the new value may be part of the old
            return probe.found;
        }
    }

    const int64_t need = probe.found >= 0 ? static_cast<int64_t>(lenValue) + 1
                                          : static_cast<int64_t>(lenKey + lenValue) + 2;
    VLIBSZHASH* pNew = Grow(pHash, need);
    if (!pNew) return -1;
    // Key and value may live in the old block: it is freed only once they are copied.
    int slot = pNew == pHash ? (probe.found >= 0 ? probe.found : probe.free) : -1;
    if (slot < 0) {
        Probe again = Walk(pNew, szKey);
        slot = again.found >= 0 ? again.found : again.free;
    }
    if (probe.found >= 0) {
        char* value = pNew->pszFree;
        std::memcpy(value, szValue, lenValue + 1);
        pNew->pszFree += lenValue + 1;
        pNew->nRemain -= static_cast<int32_t>(lenValue + 1);
        pNew->rgPair[slot].szValue = value;
    } else {
        StorePair(pNew, slot, szKey, lenKey, szValue, lenValue);
    }
    if (pNew != pHash) {
        std::free(pHash);
        *ppHash = pNew;
    }
    return slot;
}

const char* VLIBCSzHashGetValue(const VLIBSZHASH* pHash, const char* szKey) {
    if (!pHash || !szKey) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    Probe probe = Walk(pHash, szKey);
    return probe.found >= 0 ? pHash->rgPair[probe.found].szValue : nullptr;
}

const char* VLIBCSzHashRemoveKey(VLIBSZHASH* pHash, const char* szKey) {
    if (!pHash || !szKey) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    Probe probe = Walk(pHash, szKey);
    if (probe.found < 0) return nullptr;
    VLIBSZPAIR& pair = pHash->rgPair[probe.found];
    pair.szKey = nullptr;  // a deleted slot: the value pointer stays
    --pHash->nItem;
    return pair.szValue;
}

int VLIBCSzHashEnumKey(const VLIBSZHASH* pHash, VLIBSZLIST** ppList) {
    if (!pHash) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pHash->nItem == 0) return 0;
    int count = 0;
    for (int i = 0; i < pHash->nBucket; ++i) {
        const char* key = pHash->rgPair[i].szKey;
        if (!key) continue;
        if (ppList && VLIBCSzListPush(ppList, key) < 0) return -1;
        ++count;
    }
    return count;
}
