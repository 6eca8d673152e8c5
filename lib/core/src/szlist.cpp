// VLIBSZLIST: an ordered list of strings in one heap block. The 32-byte header is followed by the
// item pointer table, which grows upward; the strings are stored downward from the block's end.
// The block's last byte is the shared empty string that gap items point to.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errslot.h"
#include "core/str.h"
#include "core/szlist.h"
#include "core/vlog.h"

namespace {

constexpr int64_t kHeader = sizeof(VLIBSZLIST);
constexpr int64_t kPointer = sizeof(char*);
constexpr int32_t kMinSize = 512;

using vexo::unicode::Status;

bool IsSorted(int type) {
    return type == VLIBSZLIST_SORT_BYTE || type == VLIBSZLIST_SORT_UNICODE_CASE;
}

char* BlockEnd(VLIBSZLIST* pList) {
    return reinterpret_cast<char*>(pList) + pList->nSize;
}

// A fresh empty block of nSize bytes, absent when it cannot be had.
VLIBSZLIST* NewBlock(int64_t nSize) {
    if (nSize < kMinSize || nSize > INT32_MAX) return nullptr;
    auto* pList = static_cast<VLIBSZLIST*>(std::malloc(static_cast<size_t>(nSize)));
    if (!pList) return nullptr;
    pList->nSize = static_cast<int32_t>(nSize);
    pList->nItem = 0;
    pList->nRemain = static_cast<int32_t>(nSize - kHeader);
    pList->nSortType = VLIBSZLIST_SORT_NONE;
    pList->pszFree = BlockEnd(pList);
    pList->pszEmpty = BlockEnd(pList) - 1;
    *pList->pszEmpty = '\0';
    return pList;
}

// Copies len bytes and a NUL just below pszFree; the caller has checked nRemain.
char* StoreString(VLIBSZLIST* pList, const char* sz, size_t len) {
    pList->pszFree -= len + 1;
    std::memcpy(pList->pszFree, sz, len);
    pList->pszFree[len] = '\0';
    return pList->pszFree;
}

// Bytes the stored strings of the items take (the abandoned ones of removed items not counted).
int64_t LiveBytes(const VLIBSZLIST* pList) {
    int64_t bytes = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        if (pList->pszItem[i] != pList->pszEmpty) {
            bytes += static_cast<int64_t>(std::strlen(pList->pszItem[i])) + 1;
        }
    }
    return bytes;
}

// A copy of the list in a new block of nSize bytes; the old block stays untouched and owned by
// the caller. Absent when the block cannot be had.
VLIBSZLIST* CopyToBlock(const VLIBSZLIST* pList, int64_t nSize) {
    VLIBSZLIST* pNew = NewBlock(nSize);
    if (!pNew) return nullptr;
    pNew->nSortType = pList->nSortType;
    int64_t remain = pNew->nRemain;
    for (int i = 0; i < pList->nItem; ++i) {
        const char* item = pList->pszItem[i];
        if (item == pList->pszEmpty) {
            pNew->pszItem[i] = pNew->pszEmpty;
            remain -= kPointer;
        } else {
            size_t len = std::strlen(item);
            pNew->pszItem[i] = StoreString(pNew, item, len);
            remain -= kPointer + static_cast<int64_t>(len) + 1;
        }
    }
    pNew->nItem = pList->nItem;
    pNew->nRemain = static_cast<int32_t>(remain);
    return pNew;
}

void Compact(VLIBSZLIST* pList) {
    int kept = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        if (pList->pszItem[i] != pList->pszEmpty) {
            pList->pszItem[kept++] = pList->pszItem[i];
        } else {
            pList->nRemain += kPointer;
        }
    }
    pList->nItem = kept;
}

// Ordering of a probe item against the case-insensitive form of the searched text:
// -1, 0, 1, or -2 when the item cannot be compared.
int CaseCmpUpper(const std::u16string& upperKey, const char* item, std::u16string& scratch) {
    if (vexo::unicode::UpperUtf16(item, scratch) != Status::kOk) return -2;
    return vexo::unicode::CollateUpper(upperKey, scratch);
}

// Binary search over items [0, count) of a sorted list. order(item) gives the searched text's
// ordering against the item (<0, 0, >0), or nothing when the item cannot be compared. Returns
// {found, position}: position is where the text belongs (before an equal item); found tells whether
// an equal item stands there. A comparison error ends the search with the current lower bound.
template <typename Order>
std::pair<bool, int> BinarySearch(const VLIBSZLIST* pList, int count, Order order) {
    int lo = 0;
    int hi = count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        const std::optional<int> c = order(pList->pszItem[mid]);
        if (!c) break;
        if (*c == 0) return {true, mid};
        if (*c < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return {false, lo};
}

// The binary search of sorted lists, under the list's own ordering.
std::pair<bool, int> SortedSearch(const VLIBSZLIST* pList, int count, const char* szItem) {
    if (pList->nSortType == VLIBSZLIST_SORT_BYTE) {
        return BinarySearch(pList, count, [szItem](const char* item) -> std::optional<int> {
            return std::strcmp(szItem, item);
        });
    }
    std::u16string key, scratch;
    if (vexo::unicode::UpperUtf16(szItem, key) != Status::kOk) return {false, 0};
    return BinarySearch(pList, count, [&](const char* item) -> std::optional<int> {
        const int c = CaseCmpUpper(key, item, scratch);
        if (c == -2) return std::nullopt;
        return c;
    });
}

// Identity of a string under an equality: the bytes themselves, or for the case-insensitive
// equality the collation key of the upper-cased form. Text that is not UTF-8 equals only itself:
// its bytes behind a NUL, which never starts a collation key.
Status EqualityKey(const char* sz, bool isCase, std::string& key) {
    if (!isCase) {
        key.assign(sz);
        return Status::kOk;
    }
    std::u16string upper;
    Status s = vexo::unicode::UpperUtf16(sz, upper);
    if (s == Status::kOk) return vexo::unicode::SortKeyUpper(upper, key);
    if (s != Status::kInvalid) return s;
    key.assign(1, '\0');
    key.append(sz);
    return Status::kOk;
}

void SetKeyError(Status s) {
    VLIBC_ERR_SET(s == Status::kNoCollator ? ERR_OPEN_FAILED : ERR_OUT_OF_MEMORY);
}

// Sorts the item pointers of a compacted list by the given type's order.
bool SortItems(VLIBSZLIST* pList, int type) {
    char** begin = pList->pszItem;
    char** end = pList->pszItem + pList->nItem;
    if (type == VLIBSZLIST_SORT_BYTE) {
        std::sort(begin, end, [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        return true;
    }
    // One collation key per item, so that the order is a consistent one even when some items are
    // not valid UTF-8 (those come first, in byte order).
    try {
        std::vector<std::pair<std::string, char*>> keyed;
        keyed.reserve(static_cast<size_t>(pList->nItem));
        for (char** p = begin; p != end; ++p) {
            std::string key;
            if (Status s = EqualityKey(*p, true, key); s != Status::kOk) {
                SetKeyError(s);
                return false;
            }
            keyed.emplace_back(std::move(key), *p);
        }
        std::sort(keyed.begin(), keyed.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < keyed.size(); ++i) begin[i] = keyed[i].second;
        return true;
    } catch (const std::bad_alloc&) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return false;
    }
}

int LinearFind(const VLIBSZLIST* pList, const char* szItem) {
    for (int i = 0; i < pList->nItem; ++i) {
        const char* item = pList->pszItem[i];
        if (item != pList->pszEmpty && std::strcmp(item, szItem) == 0) return i;
    }
    return -1;
}

}  // namespace

VLIBSZLIST* VLIBCSzListAlloc(int nSize) {
    VLIBSZLIST* pList = NewBlock(std::max(nSize, kMinSize));
    if (!pList) VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
    return pList;
}

void VLIBCSzListFree(VLIBSZLIST* pList) {
    std::free(pList);
}

void VLIBCSzListReset(VLIBSZLIST* pList) {
    if (!pList) return;
    pList->nItem = 0;
    pList->nRemain = static_cast<int32_t>(pList->nSize - kHeader);
    pList->pszFree = BlockEnd(pList);
}

VLIBSZLIST* VLIBCSzListExpand(VLIBSZLIST* pList) {
    if (!pList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    VLIBSZLIST* pNew = CopyToBlock(pList, 2 * static_cast<int64_t>(pList->nSize));
    if (!pNew) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    std::free(pList);
    return pNew;
}

int VLIBCSzListInsert(VLIBSZLIST** ppList, int index, const char* szItem) {
    if (!ppList || !*ppList || !szItem || index < 0) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    VLIBSZLIST* pList = *ppList;
    int pos = index;
    if (IsSorted(pList->nSortType)) pos = SortedSearch(pList, pList->nItem, szItem).second;

    size_t len = std::strlen(szItem);
    int64_t need = static_cast<int64_t>(len) + 1 + kPointer;
    if (pos > pList->nItem) need += kPointer * (pos - pList->nItem);

    VLIBSZLIST* pOld = nullptr;
    if (need > pList->nRemain) {
        // Doubling until the string fits, as repeated expansions would; one copy suffices since
        // every expansion lays the items out the same way.
        int64_t fixed = kHeader + kPointer * pList->nItem + LiveBytes(pList);
        int64_t size = pList->nSize;
        do {
            size *= 2;
        } while (size - fixed < need && size <= INT32_MAX);
        VLIBSZLIST* pNew = size <= INT32_MAX ? CopyToBlock(pList, size) : nullptr;
        if (!pNew) {
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        // The old block is freed only after the copy below: szItem may be one of its items.
        pOld = pList;
        pList = pNew;
    }

    char* stored = StoreString(pList, szItem, len);
    if (pos < pList->nItem) {
        std::memmove(&pList->pszItem[pos + 1], &pList->pszItem[pos],
                     static_cast<size_t>(pList->nItem - pos) * sizeof(char*));
        ++pList->nItem;
    } else {
        for (int i = pList->nItem; i < pos; ++i) pList->pszItem[i] = pList->pszEmpty;
        pList->nItem = pos + 1;
    }
    pList->pszItem[pos] = stored;
    pList->nRemain -= static_cast<int32_t>(need);
    if (pOld) {
        std::free(pOld);
        *ppList = pList;
    }
    return pos;
}

int VLIBCSzListPush(VLIBSZLIST** ppList, const char* szItem) {
    if (!ppList || !*ppList) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return VLIBCSzListInsert(ppList, (*ppList)->nItem, szItem);
}

int VLIBCSzListUnshift(VLIBSZLIST** ppList, const char* szItem) {
    return VLIBCSzListInsert(ppList, 0, szItem);
}

const char* VLIBCSzListGet(const VLIBSZLIST* pList, int index) {
    if (!pList || index < 0 || index >= pList->nItem) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return pList->pszItem[index];
}

const char* VLIBCSzListRemove(VLIBSZLIST* pList, int index) {
    if (!pList || index < 0 || index >= pList->nItem) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    const char* item = pList->pszItem[index];
    std::memmove(&pList->pszItem[index], &pList->pszItem[index + 1],
                 static_cast<size_t>(pList->nItem - index - 1) * sizeof(char*));
    --pList->nItem;
    pList->nRemain += kPointer;
    return item;
}

const char* VLIBCSzListShift(VLIBSZLIST* pList) {
    return VLIBCSzListRemove(pList, 0);
}

const char* VLIBCSzListPop(VLIBSZLIST* pList) {
    return VLIBCSzListRemove(pList, pList ? pList->nItem - 1 : -1);
}

int VLIBCSzListFind(const VLIBSZLIST* pList, const char* szItem) {
    if (!pList || !szItem || pList->nSortType == VLIBSZLIST_SORT_UNICODE_CASE) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pList->nSortType == VLIBSZLIST_SORT_BYTE) {
        auto [found, pos] = SortedSearch(pList, pList->nItem, szItem);
        return found ? pos : -1;
    }
    return LinearFind(pList, szItem);
}

int VLIBCSzListCaseFind(const VLIBSZLIST* pList, const char* szItem) {
    if (!pList || !szItem || pList->nSortType == VLIBSZLIST_SORT_BYTE) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (pList->nSortType == VLIBSZLIST_SORT_UNICODE_CASE) {
        auto [found, pos] = SortedSearch(pList, pList->nItem, szItem);
        return found ? pos : -1;
    }
    std::u16string key, scratch;
    if (vexo::unicode::UpperUtf16(szItem, key) != Status::kOk) {
        VLIBC_ERR_SET(ERR_UNICODE);
        return -1;
    }
    for (int i = 0; i < pList->nItem; ++i) {
        const char* item = pList->pszItem[i];
        if (item != pList->pszEmpty && CaseCmpUpper(key, item, scratch) == 0) return i;
    }
    return -1;
}

int VLIBCSzListSort(VLIBSZLIST* pList, int nSortType) {
    if (!pList || (nSortType != VLIBSZLIST_SORT_NONE && !IsSorted(nSortType))) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A list already kept in another order is sorted again as well, so that the binary searches
    // of its new type hold.
    if (IsSorted(nSortType) && pList->nSortType != nSortType) {
        Compact(pList);
        if (!SortItems(pList, nSortType)) return -1;
    }
    pList->nSortType = nSortType;
    return 0;
}

VLIBSZLIST* VLIBCSzListOr(VLIBSZLIST** ppList, const VLIBSZLIST* pOther, int flags) {
    if (!ppList || !*ppList || !pOther ||
        (IsSorted((*ppList)->nSortType) && IsSorted(pOther->nSortType) &&
         (*ppList)->nSortType != pOther->nSortType)) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    VLIBSZLIST* pFirst = *ppList;
    const int type = pFirst->nSortType;
    // Items are the same when equal byte for byte, or under the case-insensitive comparison when
    // either list is kept in that order.
    const bool isCase =
        type == VLIBSZLIST_SORT_UNICODE_CASE || pOther->nSortType == VLIBSZLIST_SORT_UNICODE_CASE;
    const bool isNew = (flags & VLIBSZLIST_OR_NEW) != 0;

    if (!isNew) {
        Compact(pFirst);
        if (pOther == pFirst) return pFirst;  // a list is its own union
    }

    // The items of the other list that the first one lacks, in the other list's order and each
    // once. They point into the other list, which no step below moves.
    std::vector<const char*> missing;
    try {
        std::unordered_set<std::string> seen;
        std::string key;
        for (int i = 0; i < pFirst->nItem; ++i) {
            if (pFirst->pszItem[i] == pFirst->pszEmpty) continue;
            if (Status s = EqualityKey(pFirst->pszItem[i], isCase, key); s != Status::kOk) {
                SetKeyError(s);
                return nullptr;
            }
            seen.insert(key);
        }
        for (int i = 0; i < pOther->nItem; ++i) {
            const char* item = pOther->pszItem[i];
            if (item == pOther->pszEmpty) continue;
            if (Status s = EqualityKey(item, isCase, key); s != Status::kOk) {
                SetKeyError(s);
                return nullptr;
            }
            if (seen.insert(key).second) missing.push_back(item);
        }
    } catch (const std::bad_alloc&) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    VLIBSZLIST* pResult = pFirst;
    if (isNew) {
        int64_t used = static_cast<int64_t>(pFirst->nSize - pFirst->nRemain) +
                       (pOther->nSize - pOther->nRemain);
        pResult = NewBlock(std::max<int64_t>(used, kMinSize));
        if (!pResult) {
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return nullptr;
        }
        for (int i = 0; i < pFirst->nItem; ++i) {
            if (pFirst->pszItem[i] == pFirst->pszEmpty) continue;
            if (VLIBCSzListPush(&pResult, pFirst->pszItem[i]) < 0) {
                VLIBCSzListFree(pResult);
                return nullptr;
            }
        }
    }

    // Appends go to the end; a sorted result is put in order once at the end.
    pResult->nSortType = VLIBSZLIST_SORT_NONE;
    bool isOk = true;
    size_t appended = 0;
    for (const char* item : missing) {
        if (VLIBCSzListPush(&pResult, item) < 0) {
            isOk = false;
            break;
        }
        ++appended;
    }
    pResult->nSortType = type;
    // Whatever was appended is put in order, also after a failed append, so that a sorted list
    // stays searchable; a list that cannot be sorted is left unsorted.
    if (IsSorted(type) && appended > 0 && !SortItems(pResult, type)) {
        pResult->nSortType = VLIBSZLIST_SORT_NONE;
        isOk = false;
    }

    if (isNew) {
        if (!isOk) {
            VLIBCSzListFree(pResult);
            return nullptr;
        }
        return pResult;
    }
    *ppList = pResult;
    return isOk ? pResult : nullptr;
}

int VLIBCSzListDump2Str(const VLIBSZLIST* pList, const char* szSep, char* szBuf, int cbBuf) {
    if (!pList || !szSep || !szBuf || cbBuf <= 0) {
        VLOG_ERR("Parameter error");
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
    const size_t lenSep = std::strlen(szSep);
    size_t total = 0;
    for (int i = 0; i < pList->nItem; ++i) {
        const char* item = pList->pszItem[i];
        size_t len = std::strlen(item);
        size_t add = len + (i > 0 ? lenSep : 0);
        if (total + add >= static_cast<size_t>(cbBuf)) {
            VLIBC_ERR_SET(ERR_STRING_TOO_LONG);
            return -1;
        }
        if (i > 0 && lenSep > 0) {
            std::memcpy(szBuf + total, szSep, lenSep);
            total += lenSep;
        }
        std::memcpy(szBuf + total, item, len);
        total += len;
    }
    return static_cast<int>(total);
}
