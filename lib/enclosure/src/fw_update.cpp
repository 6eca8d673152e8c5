// Expansion-unit firmware auto-update: the units whose expanders do not run their model's target
// firmware, and the download of the expander firmware and a personalised configuration image to
// every expander of such a unit.
#include "enclosure/fw_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errslot.h"
#include "core/kvfile.h"
#include "core/proc.h"
#include "core/szlist.h"
#include "core/volume.h"
#include "enclosure/fw_image.h"
#include "enclosure/transport.h"

// Finds the units whose expanders differ from their target firmware and downloads new images to
// them. A walk over the enclosure list sorts units into up to date and needing an update. For the
// latter, the expanders are updated one after another, each with a firmware image and a
// configuration copy made for it. Each attempt is counted through the record functions of
// fw_record.cpp before the download. Failed units go into the fail list, and units that passed are
// taken out of it at the end of the run.
#define VLOG_SOURCE "enclosure_firmware_update"
#include "core/vlog.h"

namespace {

constexpr const char* kEnclosureMaxKey = "sas_enclosure_max";
// Ends in a slash because the expander name is appended to it directly.
constexpr const char* kSysExpanderDir = "/sys/class/sas_expander/";
constexpr const char* kCp = "/bin/cp";
// Model names carry the vendor "Corvanta-" before the product identifier.
constexpr std::size_t kVendorPrefixLen = 9;
// The running version is read from at most this many characters of product_rev.
constexpr int kVersionChars = 7;
// Has to be at least VEXO_MODULE_SN_MIN, or VEXOEnclosureModuleSNGet refuses the buffer.
constexpr int kModuleSNBuffer = 64;
constexpr int kFailListSections = 512;

// Secondary expanders of the 60-bay units: their configuration image is written unchanged.
constexpr std::array<uint32_t, 6> kUnpersonalisedModels = {
    VEXO_EXP_MODEL_NH550_S1, VEXO_EXP_MODEL_NH550_S2, VEXO_EXP_MODEL_NH550_S3,
    VEXO_EXP_MODEL_KE600_S1, VEXO_EXP_MODEL_KE600_S2, VEXO_EXP_MODEL_KE600_S3,
};

using ULL = unsigned long long;

// Frees through the list function, so it would also free any nodes linked behind this one. A node
// must therefore be released from its NodePtr when it goes into a list.
struct NodeDelete {
    void operator()(ENC_FW_UPDATE_INFO* p) const { VEXOEncFWInfoListFree(p); }
};
// One node, not yet in a list.
using NodePtr = std::unique_ptr<ENC_FW_UPDATE_INFO, NodeDelete>;

struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

// A pipe of the process layer: closing it always waits for the child.
struct PipeClose {
    void operator()(FILE* f) const { (void)VLIBCPclose(f); }
};
using Pipe = std::unique_ptr<FILE, PipeClose>;

// Follows links and accepts any kind of file; a path that stat cannot examine counts as absent.
[[nodiscard]] bool PathExists(const char* szPath) {
    struct stat st {};
    return ::stat(szPath, &st) == 0;
}

// The product identifier of a model name ("Corvanta-KE140" -> "KE140").
[[nodiscard]] const char* ProductOf(const char* szModelName) {
    // The bounded length keeps the result inside the string: a name shorter than the prefix gives
    // the empty string at its terminator. The prefix text itself is not compared. The result
    // points into the argument and lives only as long as it does.
    const std::size_t cch = ::strnlen(szModelName, kVendorPrefixLen);
    return szModelName + cch;
}

// Arguments go through to snprintf as they are, so they must be plain C types that match the
// format; hence the casts to ULL for %llx. A formatting error gives an empty string.
[[nodiscard]] std::string Format(const char* szFormat, auto... args) {
    // The first pass only measures. The second may write one character more than size(), since the
    // terminator falls on the string's own.
    const int cch = std::snprintf(nullptr, 0, szFormat, args...);
    if (cch <= 0) return {};
    std::string text(static_cast<std::size_t>(cch), '\0');
    std::snprintf(text.data(), text.size() + 1, szFormat, args...);
    return text;
}

// The first line of the tool's output that matches "  Unit serial number: %s" gives the serial:
// its first blank-delimited token, cut to the buffer.
[[nodiscard]] bool ScanSerial(FILE* out, std::span<char> sn) {
    // getline allocates and enlarges this buffer itself and reuses it for the next line, so it is
    // freed once, on whichever return is taken.
    struct Line {
        char* text = nullptr;
        std::size_t cb = 0;
        ~Line() { std::free(text); }
    } line;
    while (::getline(&line.text, &line.cb, out) >= 0) {
        // As large as the whole line, so the %s below, which has no width, cannot write past it.
        std::string token(std::strlen(line.text) + 1, '\0');
        // A blank in the format matches any amount of white space, so the indentation need not be
        // exact. A line with the label but no value does not match, and the search goes on.
        if (std::sscanf(line.text, "  Unit serial number: %s", token.data()) != 1) continue;
        // A buffer of 64 keeps at most 63 characters of the serial and the terminator.
        std::snprintf(sn.data(), sn.size(), "%s", token.c_str());
        return true;
    }
    return false;
}

// sas_enclosure_max of the model settings; a missing key reads as 0.
[[nodiscard]] long EnclosureMax() {
    char szValue[64] = {};
    if (VLIBCFileGetKeyValue(VLIBC_CONF_DEFAULTS, kEnclosureMaxKey, szValue, sizeof szValue, 0) <=
        0)
        return 0;
    return std::strtol(szValue, nullptr, 10);
}

// The caller owns the specification. An empty result covers both an error code and a success that
// delivered nothing, so callers have a single test to make.
[[nodiscard]] vexo::ExpanderSpec SpecOf(const VEXO_EXPANDER_INFO* pExp) {
    VEXO_EXPANDER_SPEC* pSpec = nullptr;
    if (VEXOEnclosureExpanderSpecGet(pExp->modelID, &pSpec) != 0 || pSpec == nullptr) {
        VLOG_ERR("Failed to get model spec: %d", static_cast<int>(pExp->modelID));
        VEXOEnclosureExpanderSpecFree(pSpec);
        return nullptr;
    }
    return vexo::ExpanderSpec(pSpec);
}

[[nodiscard]] bool HasExpanders(const VEXO_ENCLOSURE_INFO* pEnc) {
    if (pEnc->expanderInfoList != nullptr) return true;
    VLOG_ERR("There's no expanderInfoList: %llu", static_cast<ULL>(pEnc->unique));
    return false;
}

// A need-update node for the enclosure at position encID, or none when one of its expanders has
// no model specification. Fails the whole list (-1) for an enclosure without expanders.
[[nodiscard]] int NeedUpdateNode(const VEXO_ENCLOSURE_INFO* pEnc, int encID, NodePtr* pNode) {
    // The return value and the node answer different questions: 0 with an empty *pNode skips this
    // unit and lets the walk go on, while -1 ends the whole walk.
    NodePtr node(VEXOEncFWInfoAlloc());
    if (!node) {
        VLOG_ERR("Failed to init enc fw update info");
        return 0;
    }
    if (!HasExpanders(pEnc)) return -1;
    for (const VEXO_EXPANDER_INFO* pExp = pEnc->expanderInfoList; pExp != nullptr;
         pExp = pExp->next) {
        const vexo::ExpanderSpec spec = SpecOf(pExp);
        if (!spec) return 0;
        // The unit's target is the sum over its expanders: two with 10 and 12 hexadecimal give 22.
        // This sum is what the update record stores and compares, so it must be formed the same
        // way on each run.
        node->fwTarVer += spec->fwVersion;
    }
    node->encID = encID;
    node->unique = pEnc->unique;
    std::snprintf(node->modelName, sizeof node->modelName, "%s", ProductOf(pEnc->modelName));
    // Comes after unique and fwTarVer are set, because the lookup uses both. If it fails, the node
    // keeps its initial state and still goes into the list.
    if (VEXOEncFWUpdateRecordStatusGet(node.get()) != 0) VLOG_ERR("Failed to get record status");
    *pNode = std::move(node);
    return 0;
}

// Adds or replaces the unit's section in the fail list.
void FailListAdd(const ENC_FW_UPDATE_INFO* pInfo) {
    const auto fail = [pInfo] {
        VLOG_ERR("Failed to add update fail enclosure of %llx into file",
                 static_cast<ULL>(pInfo->unique));
    };
    vexo::SzHash hash(VEXOEncFWInfoToHash(pInfo));
    if (!hash) {
        VLOG_ERR("Failed to convert ENC_FW_UPDATE_INFO to hash");
        return fail();
    }
    // The same form as SectionName in fw_record.cpp, so the reader there and FailListClear can
    // turn it back into the identity.
    const std::string name = Format("%llx", static_cast<ULL>(pInfo->unique));
    const int added =
        VLIBCFileAddSection(VEXO_ENC_FW_UPDATE_FAIL_LIST, name.c_str(), hash.get(), nullptr);
    if (added < 0) {
        VLOG_ERR("Failed to add section");
        return fail();
    }
    // A result of 0 from the add leads to replacing the existing section, so a unit that fails
    // repeatedly keeps one section with its latest values.
    if (added == 0 && VLIBCFileSetSection(VEXO_ENC_FW_UPDATE_FAIL_LIST, name.c_str(), nullptr,
                                          hash.get(), nullptr) != 1) {
        VLOG_ERR("Failed to set section");
        return fail();
    }
}

// Removes the sections of these units from the fail list: their latest attempt did not fail. The
// file goes once no section is left in it.
void FailListClear(std::span<const uint64_t> units) {
    if (units.empty() || !PathExists(VEXO_ENC_FW_UPDATE_FAIL_LIST)) return;
    vexo::SzList sections(VLIBCSzListAlloc(kFailListSections));
    if (!sections) {
        VLOG_ERR("ERR_OUT_OF_MEMORY");
        return;
    }
    if (VLIBCFileEnumSection(VEXO_ENC_FW_UPDATE_FAIL_LIST, sections.addr()) < 0) {
        VLOG_ERR("Failed to enum sections from %s", VEXO_ENC_FW_UPDATE_FAIL_LIST);
        return;
    }
    // Starts at the number of sections and drops only for a removal that worked. With three
    // sections and two removed it ends at 1 and the file stays; a failed removal keeps the file in
    // the same way.
    int left = sections->nItem;
    // Runs over the names collected beforehand, so taking sections out of the file does not
    // disturb the loop.
    for (int i = 0; i < sections->nItem; ++i) {
        const char* szName = sections->pszItem[i];
        // Compared as a number, so the spelling of the name, such as letter case, does not matter.
        const uint64_t unique = std::strtoull(szName, nullptr, 16);
        if (std::find(units.begin(), units.end(), unique) == units.end()) continue;
        if (VLIBCFileRemoveSection(VEXO_ENC_FW_UPDATE_FAIL_LIST, szName) < 0) {
            VLOG_ERR("Failed to remove section");
            VLOG_ERR("Failed to remove enclosure of %llx from the update fail list",
                     static_cast<ULL>(unique));
            continue;
        }
        --left;
    }
    // A file that is already gone is the wanted result and is not logged.
    if (left == 0 && ::unlink(VEXO_ENC_FW_UPDATE_FAIL_LIST) != 0 && errno != ENOENT)
        VLOG_ERR("Fail to remove %s. err=%m", VEXO_ENC_FW_UPDATE_FAIL_LIST);
}

// What a walk over the enclosure list found besides the units that need an update.
struct WalkOutcome {
    bool incomplete = false;         // the enumeration could not read every port
    // Later the start of the list of units that FailListClear removes, which clears a unit that
    // reached its target by other means than this run.
    std::vector<uint64_t> upToDate;  // units found at their target
};

// The need-update list; with an outcome, also what else the walk found.
[[nodiscard]] int NeedUpdateListBuild(ENC_FW_UPDATE_INFO** ppList, WalkOutcome* pOutcome) {
    // Writes *ppList and the outcome only on success. The returned list belongs to the caller and
    // may be null when no unit needs an update.
    if (ppList == nullptr) {
        VLOG_ERR("Bad Parameter");
        return -1;
    }
    const long enclosureMax = EnclosureMax();
    if (enclosureMax <= 0) return -1;

    VEXO_ENCLOSURE_LIST* pRawList = nullptr;
    if (VEXOEnclosureListEnum(&pRawList) != 0) {
        VLOG_ERR("Failed to enum enclosure list");
        return -1;
    }
    const vexo::EnclosureList encList(pRawList);
    WalkOutcome outcome;
    // An empty list is possible and has no flag to read, so the pointer is tested first.
    outcome.incomplete = encList && encList->incomplete != 0;

    vexo::EncFWInfoList need;
    vexo::EncCableWalk walk(encList.get());
    // Counts each entry of the walk, including those without an enclosure and those up to date.
    // The encID of a node is thus its place in the walk, and the numbers in the result can have
    // gaps.
    long position = 0;
    for (VEXO_ENCLOSURE_LIST* pCur = walk.Current(); pCur != nullptr; pCur = walk.Next()) {
        const VEXO_ENCLOSURE_INFO* pEnc = pCur->enclosure;
        const int encID = static_cast<int>(position);
        if (pEnc != nullptr) {
            int isUpToDate = 0;
            if (VEXOEnclosureFirmwareIsUpToDate(pEnc, &isUpToDate) != 0) {
                // A unit whose state cannot be determined goes into neither list: it is not
                // updated, and an existing fail entry for it stays.
                VLOG_ERR("Failed to check is firmware up to date: %llx",
                         static_cast<ULL>(pEnc->unique));
            } else if (isUpToDate == 1) {
                outcome.upToDate.push_back(pEnc->unique);
            } else {
                NodePtr node;
                // Gives up the whole list; the nodes gathered so far are freed by their owner.
                if (NeedUpdateNode(pEnc, encID, &node) != 0) return -1;
                if (node) {
                    // The append function works on a plain head pointer, so ownership leaves the
                    // wrapper for the call and returns to it right after.
                    ENC_FW_UPDATE_INFO* pHeadNode = need.release();
                    (void)VEXOEncFWInfoListAppend(&pHeadNode, node.release());
                    need.reset(pHeadNode);
                }
            }
        }
        // The test comes after the entry was handled: with a maximum of 2, positions 0, 1 and 2
        // are visited before the walk stops.
        if (++position > enclosureMax) break;
    }
    *ppList = need.release();
    if (pOutcome != nullptr) *pOutcome = std::move(outcome);
    return 0;
}

// The unit serial number, read again at once until it comes or the tries are used up.
[[nodiscard]] bool ModuleSN(const VEXO_EXPANDER_INFO* pExp, char (&szSN)[kModuleSNBuffer]) {
    // There is no pause between tries, and the first success ends the loop. After
    // VEXO_MODULE_SN_TRIES failures the expander cannot be given its own configuration.
    for (int i = 0; i < VEXO_MODULE_SN_TRIES; ++i) {
        if (VEXOEnclosureModuleSNGet(pExp->devName, szSN, kModuleSNBuffer) == 0) return true;
    }
    return false;
}

// The private copy of the configuration template for one expander, with its own SAS address and
// serial number unless it is a secondary expander of a 60-bay unit.
[[nodiscard]] bool PrepareConfig(const VEXO_EXPANDER_INFO* pExp, const char* szTemplate,
                                 const char* szCopy) {
    const auto fail = [pExp] {
        VLOG_ERR("Failed to prepare individual config binary of %llx",
                 static_cast<ULL>(pExp->sasAddress));
        return false;
    };
    // The copy is written into this directory, so it has to be there before cp runs.
    if (VEXOEnclosureRunVexosasFolderCreate() != 0) return fail();
    // Only the copy is changed afterwards; the template keeps the default values for the next
    // expander. A copy left by an earlier failed attempt is overwritten here.
    if (VLIBCExecl(kCp, VLIBC_FORK_TOOL_CWD, szTemplate, szCopy, nullptr) != 0) {
        VLOG_ERR("Failed to copy config binary to %s", VEXO_RUN_VEXOSAS_DIR);
        return fail();
    }
    // Ends before the serial number is read, so these expanders do not need one to be updated.
    for (uint32_t id : kUnpersonalisedModels) {
        if (pExp->modelID == id) {
            VLOG_ERR("%s no need to modify binary", pExp->modelName);
            return true;
        }
    }
    // Gives the default address as the value to replace, which is why each run starts from a fresh
    // copy of the template and not from one already changed.
    if (VEXOFirmwareFileLsiSasAddrModify(LSI_DEFAULT_SAS_ADDRESS, pExp->sasAddress, szCopy) != 0) {
        VLOG_ERR("Failed to Modify the SAS address");
        return fail();
    }
    char szSN[kModuleSNBuffer] = {};
    if (!ModuleSN(pExp, szSN)) {
        VLOG_ERR("Failed to get module SN of %llx", static_cast<ULL>(pExp->sasAddress));
        return fail();
    }
    if (VEXOFirmwareFileLsiSnModify(LSI_DEFAULT_SN, szSN, szCopy) != 0) {
        VLOG_ERR("Failed to Modify the SN");
        return fail();
    }
    return true;
}

// Both images on one expander: the firmware first, then its configuration copy, which is deleted
// once both were accepted.
[[nodiscard]] bool UpdateExpander(const VEXO_EXPANDER_INFO* pExp, const char* szDir) {
    // Both images are looked for, and the configuration copy is completed, before anything is
    // sent. An absent file or an unreadable serial number therefore stops the update while the
    // expander is still untouched.
    const char* szProduct = ProductOf(pExp->modelName);
    // The images lie in a directory per product: with szDir "/fw" and model "Corvanta-KE140" the
    // firmware is looked for in "/fw/KE140/".
    const std::string firmware = Format("%s/%s/%s", szDir, szProduct, VEXO_SAS_FW_IMAGE);
    if (!PathExists(firmware.c_str())) {
        VLOG_ERR("Firmaware binary of %s doesn't exist", szProduct);
        VLOG_ERR("Failed to find required binary");
        return false;
    }
    const std::string config = Format("%s/%s/%s", szDir, szProduct, VEXO_SAS_CONFIG_IMAGE);
    if (!PathExists(config.c_str())) {
        VLOG_ERR("Configuration binary of %s doesn't exist", szProduct);
        VLOG_ERR("Failed to find required binary");
        return false;
    }
    // Named by SAS address, so expanders of the same model do not overwrite each other's copy.
    // Address 5001 hexadecimal gives a name that starts with "5001_".
    const std::string copy =
        Format("/run/vexosas/%llx_%s", static_cast<ULL>(pExp->sasAddress), VEXO_SAS_CONFIG_IMAGE);
    if (!PrepareConfig(pExp, config.c_str(), copy.c_str())) return false;

    VLOG_ERR("Updating FW of %llx, using %s", static_cast<ULL>(pExp->sasAddress), firmware.c_str());
    // A failure here returns before the configuration is sent. The copy is left behind on this
    // path and on a failed configuration update.
    if (VEXOEnclosureExpanderFirmwareUpdate(pExp, firmware.c_str()) != 0) {
        VLOG_ERR("Failed to update fw of %llx", static_cast<ULL>(pExp->sasAddress));
        return false;
    }
    VLOG_ERR("Updating config of %llx, using %s", static_cast<ULL>(pExp->sasAddress), copy.c_str());
    if (VEXOEnclosureExpanderConfigUpdate(pExp, copy.c_str()) != 0) {
        VLOG_ERR("Failed to update config of %llx", static_cast<ULL>(pExp->sasAddress));
        return false;
    }
    (void)::unlink(copy.c_str());
    return true;
}

// One image to the expander's SES device.
[[nodiscard]] int ExpanderImageUpdate(const VEXO_EXPANDER_INFO* pExp, const char* szImage,
                                      int imageType) {
    // Checked here for both public wrappers, which pass their arguments on unchanged.
    if (pExp == nullptr || szImage == nullptr) {
        VLOG_ERR("Bad Parameter");
        return -1;
    }
    const std::string device = Format("/dev/%s", pExp->devName);
    if (VEXOSESFirmwareUpdate(device.c_str(), szImage, imageType) != 0) {
        VLOG_ERR("VEXOSESFirmwareUpdate() failed. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }
    return 0;
}

}  // namespace

// Gives the running version as a number; *pVersion is written only on success. An empty
// product_rev is an error, while text without hexadecimal digits reads as 0.
int VEXOEnclosureExpanderFirmwareVersionGet(const char* szExpanderName, uint64_t* pVersion) {
    if (szExpanderName == nullptr || pVersion == nullptr) {
        VLOG_ERR("Bad Parameter");
        return -1;
    }
    const std::string path = Format("%s%s/product_rev", kSysExpanderDir, szExpanderName);
    File file(std::fopen(path.c_str(), "r"));
    if (!file) {
        VLOG_ERR("Failed to open %s", path.c_str());
        return -1;
    }
    // One place more than kVersionChars, because fgets reads one character less than the size it
    // is given.
    char szLine[kVersionChars + 1] = {};
    if (std::fgets(szLine, sizeof szLine, file.get()) == nullptr) {
        VLOG_ERR("Failed to read %s", path.c_str());
        return -1;
    }
    // Trailing white space is part of what fgets returns for a short line: "0a12" with a newline
    // is trimmed to "0a12" and read as a12 hexadecimal, 2578.
    std::size_t cch = std::strlen(szLine);
    while (cch > 0 &&
           (szLine[cch - 1] == '\n' || szLine[cch - 1] == ' ' || szLine[cch - 1] == '\t'))
        szLine[--cch] = '\0';
    *pVersion = std::strtoull(szLine, nullptr, 16);
    return 0;
}

// Runs the VEXO_SG_VPD tool on the device and takes the serial from its output. The buffer is
// filled only when a matching line was found.
int VEXOEnclosureModuleSNGet(const char* szDevName, char* szSN, int cbSN) {
    if (szDevName == nullptr || szSN == nullptr) {
        VLOG_ERR("Bad Parameter");
        return -1;
    }
    if (cbSN < VEXO_MODULE_SN_MIN) {
        VLOG_ERR("Serial number buffer is too small");
        return -1;
    }
    const std::string device = Format("/dev/%s", szDevName);
    // This text is only for the log messages; the tool itself is started from the separate
    // arguments below.
    const std::string command = Format("%s --page sn %s", VEXO_SG_VPD, device.c_str());
    Pipe pipe(VLIBCPopen(VEXO_SG_VPD, "r", "--page", "sn", device.c_str(), nullptr));
    if (!pipe) {
        VLOG_ERR("Popen failed. Command = %s", command.c_str());
        return -1;
    }
    // Reading stops at the first match. The pipe is closed on leaving the function, on the failure
    // path as well.
    const bool found =
        ScanSerial(pipe.get(), std::span<char>(szSN, static_cast<std::size_t>(cbSN)));
    if (!found) {
        VLOG_ERR("Can't find the module sn. Command = %s", command.c_str());
        return -1;
    }
    return 0;
}

// Differs from the configuration update only in the image type that goes with the download.
int VEXOEnclosureExpanderFirmwareUpdate(const VEXO_EXPANDER_INFO* pExp, const char* szImage) {
    return ExpanderImageUpdate(pExp, szImage, VEXO_SES_IMAGE_FIRMWARE);
}

int VEXOEnclosureExpanderConfigUpdate(const VEXO_EXPANDER_INFO* pExp, const char* szImage) {
    return ExpanderImageUpdate(pExp, szImage, VEXO_SES_IMAGE_CONFIG);
}

// The first expander that differs decides, and later ones are not read. A return of -1 means that
// the state is unknown, and *pIsUpToDate is then not set.
int VEXOEnclosureFirmwareIsUpToDate(const VEXO_ENCLOSURE_INFO* pEnc, int* pIsUpToDate) {
    if (pEnc == nullptr || pIsUpToDate == nullptr) {
        VLOG_ERR("Bad Parameter");
        return -1;
    }
    // Decided before the expander list is looked at, so such an enclosure passes even without
    // expanders.
    if (pEnc->isDirectHost == 1) {
        *pIsUpToDate = 1;
        return 0;
    }
    if (!HasExpanders(pEnc)) return -1;
    for (const VEXO_EXPANDER_INFO* pExp = pEnc->expanderInfoList; pExp != nullptr;
         pExp = pExp->next) {
        uint64_t running = 0;
        if (VEXOEnclosureExpanderFirmwareVersionGet(pExp->expanderName, &running) != 0) {
            VLOG_ERR("Failed to get firmware version from sysfs %llx",
                     static_cast<ULL>(pExp->sasAddress));
            return -1;
        }
        // A specification with fwVersion 0 sets no target, so its expander never makes the unit
        // outdated, though its running version must still be readable. With target 12 and running
        // version 13 the unit needs an update.
        const vexo::ExpanderSpec spec = SpecOf(pExp);
        if (!spec) return -1;
        // Any difference counts, a newer running version as well.
        if (spec->fwVersion != 0 && spec->fwVersion != running) {
            *pIsUpToDate = 0;
            return 0;
        }
    }
    *pIsUpToDate = 1;
    return 0;
}

// For callers that want only the list: whether the enumeration was incomplete is not reported
// here.
int VEXOEnclosureFirmwareNeedUpdateListGet(ENC_FW_UPDATE_INFO** ppList) {
    return NeedUpdateListBuild(ppList, nullptr);
}

// Stops at the first expander that fails; those before it keep their new images. The unit counts
// as updated only when each expander accepted both.
int EnclosureFirmwareAutoUpdate(const VEXO_ENCLOSURE_INFO* pEnc, const char* szDir) {
    if (pEnc == nullptr || szDir == nullptr) {
        VLOG_ERR("Bad Parameter");
        return -1;
    }
    for (const VEXO_EXPANDER_INFO* pExp = pEnc->expanderInfoList; pExp != nullptr;
         pExp = pExp->next) {
        if (!UpdateExpander(pExp, szDir)) return -1;
    }
    return 0;
}

int VEXOEnclosureFirmwareAutoUpdateAll(const char* szDir) {
    return VEXOEnclosureFirmwareAutoUpdateAll(szDir, nullptr);
}

// Returns 0 even when units failed, so callers have to look at the counts. A -1 means that a list
// could not be obtained or szDir was null, and *pResult then stays zeroed.
int VEXOEnclosureFirmwareAutoUpdateAll(const char* szDir, ENC_FW_UPDATE_RESULT* pResult) {
    if (pResult != nullptr) *pResult = {};
    if (szDir == nullptr) {
        VLOG_ERR("Bad Parameter");
        return -1;
    }
    ENC_FW_UPDATE_INFO* pRawNeed = nullptr;
    WalkOutcome outcome;
    if (NeedUpdateListBuild(&pRawNeed, &outcome) != 0) {
        VLOG_ERR("Failed to get list of enclosure needed to be update");
        return -1;
    }
    const vexo::EncFWInfoList need(pRawNeed);
    ENC_FW_UPDATE_RESULT result{};
    result.isIncomplete = outcome.incomplete ? 1 : 0;
    // Units whose latest attempt did not fail: found at their target, or updated now.
    std::vector<uint64_t> passed = std::move(outcome.upToDate);

    if (need) {
        // Enumerates again because the nodes carry only identities: the list used to build them
        // was released when NeedUpdateListBuild returned.
        VEXO_ENCLOSURE_LIST* pRawList = nullptr;
        if (VEXOEnclosureListEnum(&pRawList) != 0) {
            VLOG_ERR("Fail to VEXOEnclosureListEnum().");
            return -1;
        }
        const vexo::EnclosureList encList(pRawList);
        // Either enumeration being incomplete marks the whole run.
        if (encList && encList->incomplete != 0) result.isIncomplete = 1;

        for (ENC_FW_UPDATE_INFO* pInfo = need.get(); pInfo != nullptr; pInfo = pInfo->next) {
            VEXO_ENCLOSURE_INFO* pEnc = nullptr;
            if (VEXOEnclosureGet(encList.get(), &pEnc, pInfo->unique) != 0) {
                VLOG_ERR("VEXOEnclosureGet() failed. unique:%llx\n",
                         static_cast<ULL>(pInfo->unique));
                // Set before the unit is written, since VEXOEncFWUpdateFailedListGet returns only
                // entries in this state.
                pInfo->recordState = ENC_FW_RECORD_FAILED;
                ++result.nFailed;
                FailListAdd(pInfo);
                continue;
            }
            // Recorded before the download, so an attempt that is interrupted is counted too. A
            // failure to record does not stop the update.
            if (VEXOEncFWUpdateRecordAdd(pInfo) != 0) {
                VLOG_ERR("Failed to record update operation into file");
            }
            // A unit gone since the list was built is passed on as none and fails there.
            if (EnclosureFirmwareAutoUpdate(pEnc, szDir) == 0) {
                ++result.nUpdated;
                passed.push_back(pInfo->unique);
                continue;
            }
            pInfo->recordState = ENC_FW_RECORD_FAILED;
            ++result.nFailed;
            FailListAdd(pInfo);
        }
    }
    // Runs even when no unit needed an update, so entries of units now at their target still
    // disappear. Units that failed or could not be checked are not in passed and keep their
    // entries.
    FailListClear(passed);
    if (result.isIncomplete != 0)
        VLOG_ERR("Enclosure list is incomplete, some units may not have been checked");
    if (pResult != nullptr) *pResult = result;
    return 0;
}
