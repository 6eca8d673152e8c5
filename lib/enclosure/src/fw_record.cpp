// Expansion-unit firmware records and lists.
#include "enclosure/fw_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/szlist.h"
#include "enclosure/enclosure.h"

// Keeps what is known about firmware updates of expansion units in section files and moves it
// between those files and linked lists of ENC_FW_UPDATE_INFO. A section is named after the unit's
// identity in hexadecimal. List files are read section by section into nodes, and written through
// a hash per node into a temporary file that then replaces the list. A separate record file counts
// the update attempts of a unit, and the status and add functions both build on the same read of
// it. Lists belong to the caller, who frees them with VEXOEncFWInfoListFree.
#define VLOG_SOURCE "enclosure_firmware_update_record"
#include "core/vlog.h"

namespace {

// Size passed to each hash allocation here, both for list sections and for record sections.
constexpr int kHashSize = 512;
constexpr int kListSize = 512;

constexpr const char* kKeyEncID = "encID";
constexpr const char* kKeyModelName = "modelName";
// Stored as hexadecimal text, unlike encID and recordState, which are decimal; writer and reader
// must agree on the base.
constexpr const char* kKeyFwTarVer = "fwTarVer";
constexpr const char* kKeyRecordState = "recordState";

// Keys of the record file, which is separate from the need-update and fail lists and holds no
// model name or position.
constexpr const char* kKeyUpdateTimes = "update_times";
constexpr const char* kKeyUpdateTimesTotal = "update_times_total";
constexpr const char* kKeyUpdateTargetVersion = "update_target_version";

struct NodeDelete {
    void operator()(ENC_FW_UPDATE_INFO* p) const { delete p; }
};
using NodePtr = std::unique_ptr<ENC_FW_UPDATE_INFO, NodeDelete>;

// The section name of a unit: its identity in lowercase hexadecimal without prefix.
struct SectionName {
    // A 64-bit identity needs at most 16 hexadecimal digits plus the terminator, so 32 characters
    // never cut it. Identity 255 becomes "ff", which VEXOEncFWInfoFromSection turns back into 255.
    char text[32];
    explicit SectionName(uint64_t unique) {
        std::snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(unique));
    }
};

// True for whatever stat can reach, a directory as well; a path that cannot be examined counts as
// absent.
bool PathExists(const char* szPath) {
    struct stat st {};
    return ::stat(szPath, &st) == 0;
}

// Decimal 32-bit value of a record key: false when the conversion reports an error (out of range).
// Text without digits reads as 0.
bool RecordInt(const char* szValue, int* pOut) {
    // strtol leaves errno alone on success, so an old error would look like a failed conversion
    // unless it is cleared first.
    errno = 0;
    long v = std::strtol(szValue, nullptr, 10);
    // Where long has 64 bits, a value such as 4294967296 converts without an error, so the int
    // range needs its own check. The output stays untouched on failure.
    if (errno != 0 || v < INT_MIN || v > INT_MAX) return false;
    *pOut = static_cast<int>(v);
    return true;
}

// The 64-bit hexadecimal counterpart of RecordInt, with the same errno handling; the output is
// written only on success.
bool RecordHex(const char* szValue, uint64_t* pOut) {
    errno = 0;
    unsigned long long v = std::strtoull(szValue, nullptr, 16);
    if (errno != 0) return false;
    *pOut = v;
    return true;
}

// The three values of a unit's record, zeros when there is none.
struct RecordValues {
    int times = 0;        // update_times
    int total = 0;        // update_times_total
    uint64_t target = 0;  // update_target_version
};

// Only a return of 1 means that a record was read. A damaged record leaves the outputs alone, so
// the caller still holds the zeros that RecordValues starts with.
bool ReadRecord(uint64_t unique, RecordValues* pRec) {
    return VEXOEncFWUpdateRecordGet(unique, &pRec->times, &pRec->total, &pRec->target) == 1;
}

}  // namespace

ENC_FW_UPDATE_INFO* VEXOEncFWInfoAlloc() {
    // The node starts value-initialised. NeedUpdateNode in fw_update.cpp depends on that, because
    // it adds onto fwTarVer without setting it first. The nothrow form makes lack of memory a null
    // return instead of an exception.
    auto* p = new (std::nothrow) ENC_FW_UPDATE_INFO{};
    if (p == nullptr) {
        VLOG_ERR("Fail to alloc enc fw update info");
        return nullptr;
    }
    // Holds until VEXOEncFWUpdateRecordStatusGet or a section's own value replaces it.
    p->recordState = ENC_FW_RECORD_NOT_SET;
    p->next = nullptr;
    return p;
}

// Takes the node over into the list without copying it. The next pointer of pInfo is not reset, so
// a node that still has followers brings them along.
int VEXOEncFWInfoListAppend(ENC_FW_UPDATE_INFO** ppHead, ENC_FW_UPDATE_INFO* pInfo) {
    if (ppHead == nullptr || pInfo == nullptr) {
        VLOG_ERR("Bad parameter");
        return -1;
    }
    // Walks the links rather than the nodes, so an empty list needs no special case: the link to
    // fill is then the head itself.
    ENC_FW_UPDATE_INFO** ppTail = ppHead;
    while (*ppTail != nullptr) ppTail = &(*ppTail)->next;
    *ppTail = pInfo;
    return 0;
}

// Only unlinks the node; the caller still has to delete it. A node that is not in the list is no
// error and gives 0, while an empty list gives -1.
int VEXOEncFWInfoListRemove(ENC_FW_UPDATE_INFO** ppHead, ENC_FW_UPDATE_INFO* pInfo) {
    if (ppHead == nullptr || *ppHead == nullptr || pInfo == nullptr) {
        VLOG_ERR("Bad parameter");
        return -1;
    }
    // pp points at the link that leads to the current node, so removing the first node updates the
    // caller's head in the same way as any other link.
    for (ENC_FW_UPDATE_INFO** pp = ppHead; *pp != nullptr; pp = &(*pp)->next) {
        if (*pp == pInfo) {
            *pp = pInfo->next;
            // Cuts the removed node off from the rest, so a caller walking the list must have
            // saved the next pointer beforehand.
            pInfo->next = nullptr;
            break;
        }
    }
    return 0;
}

// Reverses in place without allocating. An empty list is refused with -1, not treated as already
// reversed.
int VEXOEncFWInfoListReverse(ENC_FW_UPDATE_INFO** ppHead) {
    if (ppHead == nullptr || *ppHead == nullptr) {
        VLOG_ERR("Bad Parameter");
        return -1;
    }
    ENC_FW_UPDATE_INFO* pReversed = nullptr;
    ENC_FW_UPDATE_INFO* p = *ppHead;
    while (p != nullptr) {
        // The next node has to be saved before the link is turned round, or the rest of the list
        // would be lost. For A, B, C the reversed part grows as A, then B-A, then C-B-A.
        ENC_FW_UPDATE_INFO* pNext = p->next;
        p->next = pReversed;
        pReversed = p;
        p = pNext;
    }
    *ppHead = pReversed;
    return 0;
}

// Frees the given node and all that follow it, so it must get the head; a null list is simply
// nothing to do.
void VEXOEncFWInfoListFree(ENC_FW_UPDATE_INFO* pHead) {
    while (pHead != nullptr) {
        ENC_FW_UPDATE_INFO* pNext = pHead->next;
        delete pHead;
        pHead = pNext;
    }
}

// The identity is not among the values: callers write it as the section name. The caller owns the
// returned hash, and a failure at any key gives null instead of a partly filled hash.
VLIBSZHASH* VEXOEncFWInfoToHash(const ENC_FW_UPDATE_INFO* pInfo) {
    if (pInfo == nullptr) {
        VLOG_ERR("Bad parameter");
        return nullptr;
    }
    vexo::SzHash hash(VLIBCSzHashAlloc(kHashSize));
    if (!hash) {
        VLOG_ERR("Failed to allocate hash");
        return nullptr;
    }
    char szValue[32];
    std::snprintf(szValue, sizeof(szValue), "%d", pInfo->encID);
    if (VLIBCSzHashSetValue(hash.addr(), kKeyEncID, szValue) < 0) {
        VLOG_ERR("Set encID hash value fail");
        return nullptr;
    }
    // Copies the full field and adds its own terminator, so a name that fills the field without
    // one still ends properly.
    char szModel[ENC_FW_MODEL_NAME_MAX + 1];
    std::memcpy(szModel, pInfo->modelName, ENC_FW_MODEL_NAME_MAX);
    szModel[ENC_FW_MODEL_NAME_MAX] = '\0';
    if (VLIBCSzHashSetValue(hash.addr(), kKeyModelName, szModel) < 0) {
        VLOG_ERR("Set model name hash value fail");
        return nullptr;
    }
    std::snprintf(szValue, sizeof(szValue), "%lx", static_cast<unsigned long>(pInfo->fwTarVer));
    if (VLIBCSzHashSetValue(hash.addr(), kKeyFwTarVer, szValue) < 0) {
        VLOG_ERR("Set %s hash value fail", kKeyFwTarVer);
        return nullptr;
    }
    std::snprintf(szValue, sizeof(szValue), "%d", pInfo->recordState);
    if (VLIBCSzHashSetValue(hash.addr(), kKeyRecordState, szValue) < 0) {
        VLOG_ERR("Set %s hash value fail", kKeyRecordState);
        return nullptr;
    }
    return hash.release();
}

// The inverse of VEXOEncFWInfoToHash plus the section name. All four keys have to be present: one
// that is absent discards the node and gives null. The caller owns the returned node.
ENC_FW_UPDATE_INFO* VEXOEncFWInfoFromSection(const char* szSection, const char* szFile) {
    if (szSection == nullptr || szFile == nullptr) {
        VLOG_ERR("Bad parameter");
        return nullptr;
    }
    if (!PathExists(szFile)) {
        VLOG_ERR("File not existed: %s", szFile);
        return nullptr;
    }
    vexo::SzHash hash(VLIBCSzHashAlloc(kHashSize));
    if (!hash) {
        VLOG_ERR("Failed to allocate hash");
        return nullptr;
    }
    if (VLIBCFileGetSection(szFile, szSection, hash.addr()) < 0) {
        VLOG_ERR("Failed to get section hash: %s", szSection);
        return nullptr;
    }
    NodePtr node(VEXOEncFWInfoAlloc());
    if (!node) {
        VLOG_ERR("Failed to init enc fw update info");
        return nullptr;
    }
    // The identity comes from the section name alone, read in the base SectionName writes.
    node->unique = std::strtoull(szSection, nullptr, 16);

    const char* szValue = VLIBCSzHashGetValue(hash.get(), kKeyEncID);
    if (szValue == nullptr) {
        VLOG_ERR("Failed to get value of %s", kKeyEncID);
        return nullptr;
    }
    // Read without the range check of RecordInt; text without digits gives 0.
    node->encID = static_cast<int32_t>(std::strtol(szValue, nullptr, 10));

    if ((szValue = VLIBCSzHashGetValue(hash.get(), kKeyModelName)) == nullptr) {
        VLOG_ERR("Failed to get value of %s", kKeyModelName);
        return nullptr;
    }
    // Longer names are cut to ENC_FW_MODEL_NAME_MAX characters, which leaves room for the
    // terminator behind them.
    std::size_t cch = ::strnlen(szValue, ENC_FW_MODEL_NAME_MAX);
    std::memcpy(node->modelName, szValue, cch);
    node->modelName[cch] = '\0';

    if ((szValue = VLIBCSzHashGetValue(hash.get(), kKeyFwTarVer)) == nullptr) {
        VLOG_ERR("Failed to get value of %s", kKeyFwTarVer);
        return nullptr;
    }
    node->fwTarVer = std::strtoull(szValue, nullptr, 16);

    if ((szValue = VLIBCSzHashGetValue(hash.get(), kKeyRecordState)) == nullptr) {
        VLOG_ERR("Failed to get value of %s", kKeyRecordState);
        return nullptr;
    }
    node->recordState = static_cast<int32_t>(std::strtol(szValue, nullptr, 10));
    return node.release();
}

// Any list already in *ppList is overwritten, not freed. The new list keeps the order in which the
// sections were enumerated.
int VEXOEncFWInfoListGetFromFile(ENC_FW_UPDATE_INFO** ppList, const char* szFile) {
    if (ppList == nullptr || szFile == nullptr) {
        VLOG_ERR("Bad parameter");
        return -1;
    }
    *ppList = nullptr;
    // A file that does not exist is an empty list and a success, not an error.
    if (!PathExists(szFile)) return 0;

    vexo::SzList sections(VLIBCSzListAlloc(kListSize));
    if (!sections) {
        VLOG_ERR("ERR_OUT_OF_MEMORY");
        return -1;
    }
    if (VLIBCFileEnumSection(szFile, sections.addr()) < 0) {
        VLOG_ERR("Failed to enum sections from %s", szFile);
        return -1;
    }
    ENC_FW_UPDATE_INFO* pList = nullptr;
    for (int i = 0; i < sections->nItem; ++i) {
        ENC_FW_UPDATE_INFO* pInfo = VEXOEncFWInfoFromSection(sections->pszItem[i], szFile);
        // One unreadable section costs only its own unit; the rest of the list is still returned.
        if (pInfo == nullptr) continue;
        (void)VEXOEncFWInfoListAppend(&pList, pInfo);
    }
    *ppList = pList;
    return 0;
}

int VEXOEncFWNeedUpdateListRead(ENC_FW_UPDATE_INFO** ppList) {
    return VEXOEncFWInfoListGetFromFile(ppList, VEXO_ENC_FW_NEED_UPDATE_LIST);
}

int VEXOEncFWUpdateFailListRead(ENC_FW_UPDATE_INFO** ppList) {
    return VEXOEncFWInfoListGetFromFile(ppList, VEXO_ENC_FW_UPDATE_FAIL_LIST);
}

// Reads the whole fail list and drops the nodes whose state is not ENC_FW_RECORD_FAILED. On
// failure the caller gets a null list and nothing to free.
int VEXOEncFWUpdateFailedListGet(ENC_FW_UPDATE_INFO** ppList) {
    if (ppList == nullptr) {
        VLOG_ERR("Bad parameter");
        return -1;
    }
    ENC_FW_UPDATE_INFO* pList = nullptr;
    if (VEXOEncFWUpdateFailListRead(&pList) < 0) {
        *ppList = nullptr;
        return -1;
    }
    ENC_FW_UPDATE_INFO* p = pList;
    while (p != nullptr) {
        // Saved first because the removal clears p->next and the node is then deleted.
        ENC_FW_UPDATE_INFO* pNext = p->next;
        if (p->recordState != ENC_FW_RECORD_FAILED) {
            if (VEXOEncFWInfoListRemove(&pList, p) < 0) {
                VLOG_ERR("Failed to remove info from enc fw info list");
                VEXOEncFWInfoListFree(pList);
                *ppList = nullptr;
                return -1;
            }
            delete p;
        }
        p = pNext;
    }
    *ppList = pList;
    return 0;
}

// Tests only for the file, not for sections in it. FailListClear in fw_update.cpp deletes the file
// with its last section, which keeps this answer meaningful.
int VEXOEncFWUpdateFailListExist() {
    return PathExists(VEXO_ENC_FW_UPDATE_FAIL_LIST) ? 1 : 0;
}

// Builds the new list in a temporary file and renames it over the old one at the end, so readers
// see either the previous list or the complete new one. The callback hands over ownership of the
// list it returns.
int VEXOEncFWNeedUpdateListWriteFrom(VEXO_ENC_FW_LIST_GET pfnListGet) {
    if (pfnListGet == nullptr) {
        VLOG_ERR("Bad parameter");
        return -1;
    }
    if (VEXOEnclosureRunVexosasFolderCreate() != 0) return -1;

    char szTmp[4096];
    // The process number keeps concurrent writers apart. The name extends the target's path, so
    // both lie in the same directory and rename can replace the target in one step.
    std::snprintf(szTmp, sizeof(szTmp), "%s.%4d", VEXO_ENC_FW_NEED_UPDATE_LIST,
                  static_cast<int>(::getpid()));
    // Creates the file up front, so an empty list still leaves something to rename and ends as an
    // empty file.
    if (!PathExists(szTmp) && VLIBCFileTouch(szTmp) < 0) {
        VLOG_ERR("Fail to touch %s", szTmp);
        return -1;
    }

    ENC_FW_UPDATE_INFO* pRaw = nullptr;
    if (pfnListGet(&pRaw) < 0) {
        VLOG_ERR("Failed to get list of enclosure needed to be update");
        return -1;
    }
    vexo::EncFWInfoList list(pRaw);

    for (const ENC_FW_UPDATE_INFO* p = list.get(); p != nullptr; p = p->next) {
        vexo::SzHash hash(VEXOEncFWInfoToHash(p));
        if (!hash) {
            VLOG_ERR("Failed to convert ENC_FW_UPDATE_INFO to hash");
            // A unit that cannot be converted is left out, whereas a failed write below gives up
            // before the rename and keeps the old list in place.
            continue;
        }
        SectionName name(p->unique);
        if (VLIBCFileAddSection(szTmp, name.text, hash.get(), nullptr) < 0) {
            VLOG_ERR("Failed to add section");
            return -1;
        }
    }
    if (::rename(szTmp, VEXO_ENC_FW_NEED_UPDATE_LIST) != 0) {
        VLOG_ERR("Fail to rename %s to %s", szTmp, VEXO_ENC_FW_NEED_UPDATE_LIST);
        return -1;
    }
    return 0;
}

// Returns 1 only for a complete record. A 0 has two forms: without a record the outputs are
// zeroed, while after an error they keep what the caller had in them.
int VEXOEncFWUpdateRecordGet(uint64_t unique, int* pUpdateTimes, int* pUpdateTimesTotal,
                             uint64_t* pTargetVersion) {
    if (pUpdateTimes == nullptr || pUpdateTimesTotal == nullptr || pTargetVersion == nullptr) {
        VLOG_ERR("Bad parameter");
        return 0;
    }
    // No record of the unit at all: zeros.
    auto none = [&] {
        *pUpdateTimes = 0;
        *pUpdateTimesTotal = 0;
        *pTargetVersion = 0;
        return 0;
    };
    SectionName name(unique);
    if (!PathExists(VEXO_ENC_FW_UPDATE_RECORD)) return none();
    vexo::SzHash hash(VLIBCSzHashAlloc(kHashSize));
    if (!hash) {
        VLOG_ERR("Failed to allocate hash" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return 0;
    }
    int nPair = VLIBCFileGetSection(VEXO_ENC_FW_UPDATE_RECORD, name.text, hash.addr());
    if (nPair < 0) {
        VLOG_ERR("Failed to get section hash: %s", name.text);
        return 0;
    }
    // No pairs means that the file has no values for this unit, which is the normal state before
    // its first attempt.
    if (nPair == 0) return none();

    // Values are gathered in locals and handed out together at the end, so a bad third key cannot
    // leave the caller with a half-read record.
    int updateTimes = 0;
    int updateTimesTotal = 0;
    uint64_t targetVersion = 0;
    // Read in this order; a missing key or a value out of range is a damaged record.
    const struct {
        const char* key;
        int* pInt;        // decimal, 32-bit
        uint64_t* pHex;   // hexadecimal, 64-bit
    } fields[] = {
        {kKeyUpdateTimes, &updateTimes, nullptr},
        {kKeyUpdateTimesTotal, &updateTimesTotal, nullptr},
        {kKeyUpdateTargetVersion, nullptr, &targetVersion},
    };
    for (const auto& f : fields) {
        const char* szValue = VLIBCSzHashGetValue(hash.get(), f.key);
        if (szValue == nullptr) {
            VLOG_ERR("Failed to get value of %s", f.key);
            return 0;
        }
        // Each table row sets just one of the two pointers, and that choice selects the decimal or
        // the hexadecimal conversion.
        if (f.pInt != nullptr ? !RecordInt(szValue, f.pInt) : !RecordHex(szValue, f.pHex)) {
            VLOG_ERR("Failed to covert %s to int", f.key);
            return 0;
        }
    }
    *pUpdateTimes = updateTimes;
    *pUpdateTimesTotal = updateTimesTotal;
    *pTargetVersion = targetVersion;
    return 1;
}

// Needs unique and fwTarVer filled in. A unit without a readable record is a new target, even if
// its fwTarVer is 0, because found is tested as well.
int VEXOEncFWUpdateRecordStatusGet(ENC_FW_UPDATE_INFO* pInfo) {
    if (pInfo == nullptr) {
        VLOG_ERR("Bad parameter");
        return -1;
    }
    RecordValues rec;
    bool found = ReadRecord(pInfo->unique, &rec);
    pInfo->recordState = (found && rec.target == pInfo->fwTarVer) ? ENC_FW_RECORD_SAME_TARGET
                                                                   : ENC_FW_RECORD_NEW_TARGET;
    return 0;
}

// Counts one attempt, whatever its outcome: the update loop in fw_update.cpp calls it before the
// download starts.
int VEXOEncFWUpdateRecordAdd(const ENC_FW_UPDATE_INFO* pInfo) {
    if (pInfo == nullptr) {
        VLOG_ERR("Bad parameter");
        return -1;
    }
    RecordValues rec;
    (void)ReadRecord(pInfo->unique, &rec);
    // The total runs on across targets, while times counts attempts at the current one. From times
    // 2, total 5, target 1a, another attempt at 1a gives 3 and 6; an attempt at 1b gives 1 and 6
    // with target 1b. A first attempt gives 1 and 1.
    ++rec.total;
    if (rec.target == pInfo->fwTarVer) {
        ++rec.times;
    } else {
        rec.times = 1;
        rec.target = pInfo->fwTarVer;
    }

    auto fail = [] {
        VLOG_ERR("Failed to set enclosure firmware record into file");
        return -1;
    };
    vexo::SzHash hash(VLIBCSzHashAlloc(kHashSize));
    if (!hash) {
        VLOG_ERR("Failed to allocate hash" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return fail();
    }
    char szTimes[64];
    char szTotal[64];
    char szTarget[64];
    std::snprintf(szTimes, sizeof(szTimes), "%d", rec.times);
    std::snprintf(szTotal, sizeof(szTotal), "%d", rec.total);
    std::snprintf(szTarget, sizeof(szTarget), "%lx", static_cast<unsigned long>(rec.target));
    const std::pair<const char*, const char*> values[] = {
        {kKeyUpdateTimes, szTimes},
        {kKeyUpdateTimesTotal, szTotal},
        {kKeyUpdateTargetVersion, szTarget},
    };
    for (const auto& [key, value] : values) {
        if (VLIBCSzHashSetValue(hash.addr(), key, value) < 0) {
            VLOG_ERR("Set %s hash value fail", key);
            return fail();
        }
    }

    SectionName name(pInfo->unique);
    int added = VLIBCFileAddSection(VEXO_ENC_FW_UPDATE_RECORD, name.text, hash.get(), nullptr);
    if (added < 0) {
        VLOG_ERR("Failed to add section");
        return fail();
    }
    // A result of 0 from the add is taken as a section that is already there, so its values are
    // replaced instead.
    if (added == 0 &&
        VLIBCFileSetSection(VEXO_ENC_FW_UPDATE_RECORD, name.text, nullptr, hash.get(), nullptr) !=
            1) {
        VLOG_ERR("Failed to set section");
        return fail();
    }
    return 0;
}
