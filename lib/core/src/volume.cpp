// Volumes: the volume path grammar, the storage daemon's volume table and the volume records
// built from it with the state of their file systems.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/str.h"
#include "core/szlist.h"
#include "core/vlog.h"
#include "core/volume.h"

namespace {

// Used for records that C callers release with free, and for the block returned by VLIBCFSInfoGet.
struct CFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using CPtr = std::unique_ptr<T, CFree>;

// Zero filling matters: pNext starts as null and fields not set later read as 0. T must be a plain
// struct, as no constructor runs.
template <typename T>
CPtr<T> CallocRecord() {
    return CPtr<T>(static_cast<T*>(std::calloc(1, sizeof(T))));
}

// Copies at most N - 1 bytes and always terminates, so a longer text is silently shortened to fit
// the field.
template <size_t N>
void CopyTruncated(char (&dst)[N], std::string_view src) {
    size_t n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

// ------------------------------------------------------------------------------------------
// Volume path grammar.

struct PathPrefix {
    std::string_view text;
    int32_t location;
    bool digitsOnly;  // only digits may follow, up to the next "/" or the end
};

// Tried in this order: the longer prefixes before "/volume".
constexpr std::array<PathPrefix, 5> kPathPrefixes = {{
    {"/volumeX", VOL_LOC_EUNIT, true},
    {"/volumeUSB", VOL_LOC_USB, false},
    {"/volumeSATA", VOL_LOC_ESATA, false},
    {"/volumeGluster", VOL_LOC_GLUSTER, false},
    {"/volume", VOL_LOC_INTERNAL, true},
}};

// Expects digits only, which VLIBCVolumePathParse checks first. "12" gives 1, then 1 * 10 + 2 =
// 12. The sum is unsigned because overflow then wraps, whereas signed overflow is undefined.
int32_t DigitsValue(std::string_view digits) {
    uint32_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<uint32_t>(c - '0');
    return static_cast<int32_t>(value);
}

// The decimal value of the text, as strtol reads it, kept within 32 bits.
int32_t DecimalValue(const char* sz) {
    long value = std::strtol(sz, nullptr, 10);
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

// ------------------------------------------------------------------------------------------
// Volume table.

constexpr const char* kWordDelims = " \t\n";

// Reads pNext before freeing the row that holds it. A null list is fine.
void FreeRows(VOL_TABLE_ROW* pRows) {
    while (pRows) {
        VOL_TABLE_ROW* next = pRows->pNext;
        std::free(pRows);
        pRows = next;
    }
}

// Frees the whole chain, so a RowsPtr to the head owns all rows linked behind it.
struct RowsFree {
    void operator()(VOL_TABLE_ROW* p) const { FreeRows(p); }
};
using RowsPtr = std::unique_ptr<VOL_TABLE_ROW, RowsFree>;

// Unknown words count as normal, so a new status word in the table does not make the row invalid.
int32_t StatusCode(std::string_view w) {
    if (w == "crashed") return VOL_STATUS_CRASHED;
    if (w == "not_support") return VOL_STATUS_NOT_SUPPORT;
    return VOL_STATUS_NORMAL;
}

int32_t TaskCode(std::string_view w) {
    return w == "building" ? VOL_TASK_BUILDING : VOL_TASK_NONE;
}

// -1 for a word that names no location.
int32_t LocationCode(std::string_view w) {
    if (w == "loc-internal") return VOL_LOC_INTERNAL;
    if (w == "loc-eunit") return VOL_LOC_EUNIT;
    if (w == "loc-usb") return VOL_LOC_USB;
    if (w == "loc-esata") return VOL_LOC_ESATA;
    return -1;
}

// Unknown words fall back to VOL_CNR_OTHER; unlike the location, the container type cannot reject
// a row.
int32_t ContainerCode(std::string_view w) {
    if (w == "cnr-cross") return VOL_CNR_CROSS;
    if (w == "cnr-internal") return VOL_CNR_INTERNAL;
    if (w == "cnr-eunit") return VOL_CNR_EUNIT;
    return VOL_CNR_OTHER;
}

// Fills the row from the six words of one table line; false (ERR_VOLUME_TABLE) when a column
// is missing or names no location.
bool ParseRow(const VLIBSZLIST* pWords, VOL_TABLE_ROW& row) {
    const char* col[6];
    // Missing columns become null, so the checks below need not look at the word count again.
    for (int i = 0; i < 6; ++i) col[i] = i < pWords->nItem ? pWords->pszItem[i] : nullptr;
    if (!col[0]) {
        VLOG(LOG_DEBUG, "Fail to get dev path from volumetab column");
        return false;
    }
    // The row is filled column by column and stays partly filled when a later column fails, so the
    // caller must drop it on false.
    CopyTruncated(row.szDevPath, col[0]);
    if (!col[1]) {
        VLOG(LOG_DEBUG, "Fail to get mount point from volumetab column");
        return false;
    }
    CopyTruncated(row.szMountPoint, col[1]);
    if (!col[2]) {
        VLOG(LOG_DEBUG, "Fail to get status from volumetab column");
        return false;
    }
    row.status = StatusCode(col[2]);
    if (!col[3]) {
        VLOG(LOG_DEBUG, "Fail to get task from volumetab column");
        return false;
    }
    row.task = TaskCode(col[3]);
    if (!col[4]) {
        VLOG(LOG_DEBUG, "Fail to get location from volumetab column");
        return false;
    }
    // The location has no fallback because the filters and the grouping of volumes depend on it.
    row.location = LocationCode(col[4]);
    if (row.location < 0) {
        VLOG(LOG_DEBUG, "Invalid location [%s] in volumetab column", col[4]);
        return false;
    }
    if (!col[5]) {
        VLOG(LOG_DEBUG, "Fail to get container type from volumetab column");
        return false;
    }
    row.cnrType = ContainerCode(col[5]);
    return true;
}

// A table line without its line end, for messages.
std::string_view LineText(const char* szLine) {
    std::string_view line = szLine;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// ------------------------------------------------------------------------------------------
// Volume records.

int DefaultGlusterNodeQuery() {
    return 0;
}
// Starts with a query that answers 0, so no volume counts as a brick until
// VLIBCVolumeSetGlusterNodeQuery installs another.
VLIBC_GLUSTER_NODE_QUERY gGlusterNodeQuery = DefaultGlusterNodeQuery;

bool IsInternalLocation(int32_t location) {
    return location == VOL_LOC_INTERNAL || location == VOL_LOC_EUNIT;
}

// A volume that serves as a brick of the cluster file system: it holds "@brick" while the
// cluster service reports this machine as a storage node.
bool IsGlusterBrick(const VOL_TABLE_ROW& row) {
    if (!IsInternalLocation(row.location)) return false;
    std::string brick = std::string(row.szMountPoint) + "/@brick";
    struct stat st;
    // lstat does not follow links, so an entry of any type named "@brick" counts. It comes first,
    // so that the node query runs only for volumes that have one.
    if (::lstat(brick.c_str(), &st) != 0) return false;
    return gGlusterNodeQuery && gGlusterNodeQuery() > 0;
}

// The volume attribute of the volume's path: 1 when unset or unreadable; false when the stored
// value is not a number.
bool ReadVolumeAttr(const char* szPath, int32_t location, int& attr) {
    // Set before any return, so the caller has a usable value in the cases where nothing could be
    // read.
    attr = 1;
    if (!IsInternalLocation(location)) {
        VLOG(LOG_INFO,
             "Device location[%d] of path[%s] is not internal, so it wouldn't check volume "
             "attribute on it",
             location, szPath);
        return true;
    }
    char value[1025] = {};
    // Attribute values carry no final zero, so one byte is held back for it. A value above 1024
    // bytes makes getxattr fail and leaves the attribute at 1.
    ssize_t n = ::getxattr(szPath, VOL_ATTR_XATTR, value, sizeof value - 1);
    if (n < 0) {
        // ENODATA just means that the attribute was never set, which is not worth a message.
        if (errno != ENODATA)
            VLOG(LOG_INFO, "Failed to get xattr[%s] on path[%s], errno:[%d]", VOL_ATTR_XATTR,
                 szPath, errno);
        return true;
    }
    if (n == 0) return true;
    value[n] = '\0';
    // Only the leading number is read, so "3" followed by a line end still gives 3.
    if (std::sscanf(value, "%d", &attr) != 1) {
        VLOG_ERR("Failed to read formatted data from string, errno:[%d], szValue:[%s]", errno,
                 value);
        attr = 1;
        return false;
    }
    return true;
}

int LocationMaskFilter(const VOL_TABLE_ROW* pRow, void* pCtx) {
    // Locations are tested as bits, so one mask can select several of them.
    int mask = *static_cast<const int*>(pCtx);
    return (pRow->location & mask) ? VOL_FILTER_TAKE : VOL_FILTER_SKIP;
}

// The records of one group in the making; freed unless handed out.
using VolRecords = std::vector<CPtr<VOL_INFO>>;

// kSkipped means that the volume is left out on purpose and the scan goes on; kFailed ends the
// scan of the group.
enum class BuildResult { kOk, kSkipped, kFailed };

BuildResult BuildRecord(const VOL_TABLE_ROW& row, int includeFlags, VolRecords& out) {
    // The two checks for leaving a volume out come first, so a skipped volume is neither parsed
    // nor asked for its file system.
    if (!(includeFlags & VOL_INCLUDE_BRICK) && IsGlusterBrick(row)) return BuildResult::kSkipped;
    int attr = 1;
    if (!ReadVolumeAttr(row.szMountPoint, row.location, attr)) return BuildResult::kFailed;
    // Bit 2 hides a volume: the default 1 shows it, while 2 or 3 hide it unless the flag asks for
    // hidden volumes.
    if (!(includeFlags & VOL_INCLUDE_ATTR_HIDDEN) && (attr & 2)) return BuildResult::kSkipped;

    VOL_PATH vol{};
    if (VLIBCVolumePathParse(row.szMountPoint, &vol) != 1) {
        VLOG_ERR("Failed to parse volume path: %s", row.szMountPoint);
        return BuildResult::kFailed;
    }
    FS_INFO* pFs = nullptr;
    int mounted = VLIBCFSInfoGet(row.szMountPoint, &pFs);
    // Takes ownership before the result is checked, so the block is freed on the early returns as
    // well.
    CPtr<FS_INFO> fs(pFs);
    if (mounted < 0) {
        VLOG_ERR("Failed to get file system information: %s", row.szMountPoint);
        return BuildResult::kFailed;
    }
    auto rec = CallocRecord<VOL_INFO>();
    if (!rec) {
        VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return BuildResult::kFailed;
    }
    // Number and location come from the mount point, while the container type comes from the table
    // row.
    rec->volNum = vol.volNum;
    rec->location = vol.location;
    rec->cnrType = row.cnrType;
    CopyTruncated(rec->szDevPath, row.szDevPath);
    CopyTruncated(rec->szMountPoint, row.szMountPoint);
    if (mounted == 1 && fs) {
        rec->isMounted = 1;
        rec->fsType = fs->fsType;
        rec->cbAvail = fs->cbAvail;
        rec->cbTotal = fs->cbTotal;
        // A crashed volume is reported as not writable even if its file system is mounted
        // read-write.
        rec->isWritable = row.status == VOL_STATUS_CRASHED || fs->readOnly == FS_READ_ONLY ? 0 : 1;
    } else {
        rec->isMounted = 0;
        // The type is -1 for a volume that is not mounted; its sizes and isWritable keep the 0
        // from calloc.
        rec->fsType = -1;
    }
    out.push_back(std::move(rec));
    return BuildResult::kOk;
}

enum class GroupResult { kOk, kTableFailed, kInfoFailed };

// Reads the table rows whose location is in mask and builds their records in table order.
GroupResult BuildGroup(int mask, int isFirstOnly, int includeFlags, VolRecords& out) {
    VOL_TABLE_FILTER filter{LocationMaskFilter, &mask};
    VOL_TABLE_ROW* pRows = nullptr;
    // All rows in the mask are fetched even for isFirstOnly, since the first of them may still be
    // skipped by BuildRecord.
    if (VLIBCVolumeTableEnum(&pRows, &filter) < 0) return GroupResult::kTableFailed;
    RowsPtr rows(pRows);
    for (const VOL_TABLE_ROW* row = rows.get(); row; row = row->pNext) {
        switch (BuildRecord(*row, includeFlags, out)) {
            case BuildResult::kFailed:
                // Records built before the failure stay in out, and the caller's vector frees
                // them.
                return GroupResult::kInfoFailed;
            case BuildResult::kSkipped:
                continue;
            case BuildResult::kOk:
                break;
        }
        // Reached only when a record was built, so "first" means the first volume in table order
        // that was not skipped.
        if (isFirstOnly) break;
    }
    return GroupResult::kOk;
}

// Walks backwards and puts each record in front, so the list keeps the order of the vector. The
// records now belong to the list, to be freed with VLIBCVolumeInfoListFree.
VOL_INFO* LinkRecords(VolRecords& records) {
    VOL_INFO* head = nullptr;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        VOL_INFO* rec = it->release();
        rec->pNext = head;
        head = rec;
    }
    records.clear();
    return head;
}

}  // namespace

// Returns 1 with *pVol filled, 0 for a path outside the grammar and -1 for null arguments; *pVol
// is written only for 1. "/volumeX2/data" gives number 2 with VOL_LOC_EUNIT, and "/volumes" gives
// 0 because "s" is not a digit.
int VLIBCVolumePathParse(const char* szPath, VOL_PATH* pVol) {
    if (!szPath || !pVol) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    const std::string_view path = szPath;
    for (const PathPrefix& prefix : kPathPrefixes) {
        // The first prefix that matches decides. Were "/volume" tried first, "/volumeUSB1" would
        // be rejected there, because "USB1" is not made of digits.
        if (!path.starts_with(prefix.text)) continue;
        int32_t number = 0;
        if (prefix.digitsOnly) {
            std::string_view rest = path.substr(prefix.text.size());
            std::string_view digits = rest.substr(0, rest.find('/'));
            if (!std::all_of(digits.begin(), digits.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                break;
            number = DigitsValue(digits);
        } else {
            // strtol stops at the first character that is not part of a number, so
            // "/volumeUSB1/share" gives 1, and no number at all gives 0.
            number = DecimalValue(szPath + prefix.text.size());
        }
        *pVol = VOL_PATH{number, prefix.location};
        return 1;
    }
    VLOG(LOG_DEBUG, "NOT supported volume path: %s", szPath);
    return 0;
}

// Returns 0 with the rows in table order, to be freed with VLIBCVolumeTableFree, or -1 with
// *ppRows null. The filter must not keep the row pointer it is given, as a skipped row is freed at
// once.
int VLIBCVolumeTableEnum(VOL_TABLE_ROW** ppRows, const VOL_TABLE_FILTER* pFilter) {
    if (!ppRows) {
        VLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    *ppRows = nullptr;
    // A missing table counts as an empty one, not as an error.
    if (!VLIBCFileIsRegular(VOL_TABLE_PATH)) return 0;

    vexo::SzList lines(VLIBCSzListAlloc(1024));
    vexo::SzList words(VLIBCSzListAlloc(512));
    if (!lines || !words) return -1;
    if (VLIBCFileReadLines(VOL_TABLE_PATH, lines.addr()) < 0) return -1;

    RowsPtr head;
    VOL_TABLE_ROW* tail = nullptr;
    for (int i = 0; i < lines->nItem; ++i) {
        const char* line = lines->pszItem[i];
        // The word list is reused for each line, so the words of the previous line must go first.
        VLIBCSzListReset(words.get());
        int n = VLIBCStrTok(line, kWordDelims, words.addr());
        if (n < 0) return -1;
        const std::string_view text = LineText(line);
        if (n != 6) {
            VLOG(LOG_DEBUG, "Wrong volume table row format [%.*s]", static_cast<int>(text.size()),
                 text.data());
            continue;
        }
        auto row = CallocRecord<VOL_TABLE_ROW>();
        if (!row) {
            VLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (!ParseRow(words.get(), *row)) {
            // The bad row is skipped and the scan goes on, so the error slot can be set although
            // the call returns 0.
            VLIBC_ERR_SET(ERR_VOLUME_TABLE);
            VLOG(LOG_DEBUG, "Fail to parse volume table column from [%.*s]",
                 static_cast<int>(text.size()), text.data());
            continue;
        }
        int verdict = pFilter && pFilter->pfnFilter ? pFilter->pfnFilter(row.get(), pFilter->pCtx)
                                                    : VOL_FILTER_TAKE;
        if (verdict == VOL_FILTER_SKIP) continue;
        // An abort discards the rows taken so far as well: head frees them on return.
        if (verdict == VOL_FILTER_ABORT) {
            VLIBC_ERR_SET(ERR_VOLUME_TABLE);
            return -1;
        }
        // From here the chain owns the row, through head or through the pNext of the row before
        // it.
        VOL_TABLE_ROW* taken = row.release();
        if (tail)
            tail->pNext = taken;
        else
            head.reset(taken);
        tail = taken;
        // The row that came with this verdict is already linked, so it is part of the result.
        if (verdict == VOL_FILTER_TAKE_STOP) break;
    }
    *ppRows = head.release();
    return 0;
}

void VLIBCVolumeTableFree(VOL_TABLE_ROW* pRows) {
    FreeRows(pRows);
}

// Builds the two groups separately and joins them, so isFirstOnly can yield two records: one
// internal or expansion-unit volume and one external. Null means a failure or no matching volume.
VOL_INFO* VLIBCVolumeMountVolAllEnum(int isFirstOnly, int locationMask, int includeFlags) {
    if (locationMask == 0) locationMask = VOL_LOC_INTERNAL;

    // Internal and expansion-unit volumes, by volume number.
    VolRecords internal;
    const int internalMask = locationMask & (VOL_LOC_INTERNAL | VOL_LOC_EUNIT);
    if (internalMask) {
        switch (BuildGroup(internalMask, isFirstOnly, includeFlags, internal)) {
            case GroupResult::kTableFailed:
                VLOG_ERR("Fail to enum volume table");
                VLIBC_ERR_SET(ERR_VOLUME_TABLE);
                return nullptr;
            case GroupResult::kInfoFailed:
                VLOG_ERR("Fail to get vol info list by vol tab list");
                VLIBC_ERR_SET(ERR_VOLUME_INFO);
                return nullptr;
            case GroupResult::kOk:
                break;
        }
        // The sort is stable and looks at the number alone, so "/volume1" and "/volumeX1" keep
        // their table order.
        std::stable_sort(internal.begin(), internal.end(),
                         [](const auto& a, const auto& b) { return a->volNum < b->volNum; });
    }
    // Clears what a skipped bad row may have left in the error slot during the internal scan. This
    // matters because null is also the answer when no volume matches.
    VLIBCErrSet(0, __FILE_NAME__, __LINE__);

    // USB and eSATA volumes, in table order after them.
    const int externalMask = locationMask & (VOL_LOC_USB | VOL_LOC_ESATA);
    if (externalMask) {
        VolRecords external;
        if (BuildGroup(externalMask, isFirstOnly, includeFlags, external) != GroupResult::kOk) {
            VLOG_ERR("Fail to enum external volume");
            // The internal records already built are freed with their vector, so no partial list
            // is returned.
            return nullptr;
        }
        for (auto& rec : external) internal.push_back(std::move(rec));
    }
    return LinkRecords(internal);
}

void VLIBCVolumeInfoListFree(VOL_INFO* pVol) {
    while (pVol) {
        VOL_INFO* next = pVol->pNext;
        std::free(pVol);
        pVol = next;
    }
}

// Null restores the default query, so volumes with "@brick" are then listed like others.
void VLIBCVolumeSetGlusterNodeQuery(VLIBC_GLUSTER_NODE_QUERY pfn) {
    gGlusterNodeQuery = pfn ? pfn : DefaultGlusterNodeQuery;
}
