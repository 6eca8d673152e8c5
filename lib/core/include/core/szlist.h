// String containers that live in one heap block each: VLIBSZLIST, an ordered list of strings, and
// VLIBSZHASH, a string-to-string map. A growing container moves to a new block; operations that
// may grow one take the address of the caller's pointer and store the new block there.
#pragma once

#include <cstdint>
#include <cstdio>

struct VLIBSZLIST {
    int32_t nSize;      // bytes of the whole block, at least 512
    int32_t nItem;      // number of items
    int32_t nRemain;    // free bytes between the pointer table and the string area
    int32_t nSortType;  // 0 unsorted, 1 byte order, 0x10 case-insensitive Unicode order
    char* pszFree;      // lowest byte used by the string area (it grows downward)
    char* pszEmpty;     // the block's last byte, always NUL: the shared empty item
    char* pszItem[];    // item pointers, growing upward from the header
};
static_assert(sizeof(VLIBSZLIST) == 32);

struct VLIBSZPAIR {
    char* szKey;
    char* szValue;
};

struct VLIBSZHASH {
    int32_t nSize;        // bytes of the string area, at least 512 for a new hash
    int32_t nRemain;      // free bytes of the string area
    int32_t nBucket;      // number of pair slots (31 for a new hash)
    int32_t nItem;        // keys present
    char* pszFree;        // next free byte of the string area (it grows upward)
    VLIBSZPAIR rgPair[];  // nBucket slots, followed by the string area
};
static_assert(sizeof(VLIBSZHASH) == 24);

inline constexpr int VLIBSZLIST_SORT_NONE = 0;
inline constexpr int VLIBSZLIST_SORT_BYTE = 1;
inline constexpr int VLIBSZLIST_SORT_UNICODE_CASE = 0x10;
inline constexpr int VLIBSZLIST_OR_NEW = 0x1000;

// Lists. Failures set the error slot: ERR_BAD_PARAMETERS for missing arguments and bad indexes,
// ERR_OUT_OF_MEMORY when a block cannot be had (the old list then stays valid).
[[nodiscard]] VLIBSZLIST* VLIBCSzListAlloc(int nSize);  // max(nSize, 512) bytes
void VLIBCSzListFree(VLIBSZLIST* pList);
void VLIBCSzListReset(VLIBSZLIST* pList);  // empties in place, keeps the sort type
// Stores a copy at index (beyond the end: appended, the gap filled with empty items; in a sorted
// list: at its place in order, before an equal item). Returns the index used, -1 on failure.
int VLIBCSzListInsert(VLIBSZLIST** ppList, int index, const char* szItem);
int VLIBCSzListPush(VLIBSZLIST** ppList, const char* szItem);
int VLIBCSzListUnshift(VLIBSZLIST** ppList, const char* szItem);
[[nodiscard]] const char* VLIBCSzListGet(const VLIBSZLIST* pList, int index);
// Drop the item's pointer and return it (the string stays readable in the block).
const char* VLIBCSzListRemove(VLIBSZLIST* pList, int index);
const char* VLIBCSzListShift(VLIBSZLIST* pList);
const char* VLIBCSzListPop(VLIBSZLIST* pList);
// Index of an equal item, -1 when none. VLIBCSzListFind compares bytes and refuses a list of sort
// type 0x10; VLIBCSzListCaseFind compares without letter case and refuses a list of sort type 1.
// A plain miss leaves the error slot alone.
[[nodiscard]] int VLIBCSzListFind(const VLIBSZLIST* pList, const char* szItem);
[[nodiscard]] int VLIBCSzListCaseFind(const VLIBSZLIST* pList, const char* szItem);
// Sets the sort type (0, 1 or 0x10). A list that was not kept in the new order is compacted
// (empty gap items dropped) and sorted first.
int VLIBCSzListSort(VLIBSZLIST* pList, int nSortType);
// Set union: appends every non-empty item of pOther that the first list lacks (compared without
// letter case when either list has sort type 0x10). With VLIBSZLIST_OR_NEW the result is a new
// list and *ppList is untouched; otherwise it is the first list, compacted and possibly moved.
VLIBSZLIST* VLIBCSzListOr(VLIBSZLIST** ppList, const VLIBSZLIST* pOther, int flags);
// Joins the items with szSep into szBuf (cleared first). Returns the length, -1 on failure:
// ERR_STRING_TOO_LONG when the text would not leave room for its NUL.
int VLIBCSzListDump2Str(const VLIBSZLIST* pList, const char* szSep, char* szBuf, int cbBuf);
// A copy of twice the size; the old block is freed on success only.
[[nodiscard]] VLIBSZLIST* VLIBCSzListExpand(VLIBSZLIST* pList);

// Hashes. Strings returned point into the block and stay valid until it grows or is freed.
[[nodiscard]] VLIBSZHASH* VLIBCSzHashAlloc(int nSize);  // 31 slots, max(nSize, 512) bytes
void VLIBCSzHashFree(VLIBSZHASH* pHash);
// Stores or replaces; returns the slot index, -1 on failure.
int VLIBCSzHashSetValue(VLIBSZHASH** ppHash, const char* szKey, const char* szValue);
// The value, absent when the key is not present (the error slot is then left alone).
[[nodiscard]] const char* VLIBCSzHashGetValue(const VLIBSZHASH* pHash, const char* szKey);
// Removes the key and returns its value pointer, absent when the key is not present.
const char* VLIBCSzHashRemoveKey(VLIBSZHASH* pHash, const char* szKey);
// Appends every key in slot order to *ppList when ppList is given; returns the number of keys.
int VLIBCSzHashEnumKey(const VLIBSZHASH* pHash, VLIBSZLIST** ppList);

// RAII owners for callers that keep a container for a scope. They hold the pointer by address so
// that growing operations can store the moved block: VLIBCSzListPush(list.addr(), "x").
namespace vexo {
template <typename T, void (*Free)(T*)>
class SzBlock {
  public:
    SzBlock() = default;
    explicit SzBlock(T* p) : p_(p) {}
    SzBlock(const SzBlock&) = delete;
    SzBlock& operator=(const SzBlock&) = delete;
    SzBlock(SzBlock&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    SzBlock& operator=(SzBlock&& o) noexcept {
        if (this != &o) {
            Free(p_);
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ~SzBlock() { Free(p_); }
    [[nodiscard]] T* get() const { return p_; }
    [[nodiscard]] T** addr() { return &p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    [[nodiscard]] T* release() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

  private:
    T* p_ = nullptr;
};
using SzList = SzBlock<VLIBSZLIST, VLIBCSzListFree>;
using SzHash = SzBlock<VLIBSZHASH, VLIBCSzHashFree>;
}  // namespace vexo
