// Expansion-unit firmware records and lists: the update record and the fail list are made from
// the input, then read, counted, added to and replaced as the firmware update does for one unit
// (its record status, the attempt counted, the unit added to or replaced in the fail list, the
// failed units listed, the need-update list written from the fail list).
//
// Input: the mode byte (fuzz::TakeMode). Structured: a flags byte, the unit's identity (8 bytes),
// its target version (8 bytes), its model name (a line), the record's length (2 bytes), the
// record's bytes, then the fail list's bytes. Raw: the choice's bit 0 picks the file the rest is,
// the update record or the fail list (the other is missing), for unit 5001438000000a00 (an
// RX1217sas aiming at version 3c), and every step runs.
#include <cstdio>

#include "core/kvfile.h"
#include "enclosure/fw_record.h"
#include "fuzz_target.h"
#include "usr_overlay.h"

namespace {

constexpr const char* kRunDir = "/run/vexosas";
// The raw mode's unit.
constexpr uint64_t kUnique = 0x5001438000000a00ULL;
constexpr uint64_t kTarget = 0x3c;
constexpr const char* kModel = "RX1217sas";

int ListLength(const ENC_FW_UPDATE_INFO* p) {
    int n = 0;
    for (; p != nullptr; p = p->next) ++n;
    return n;
}

// The need-update list written from the fail list as it reads now.
int FailListAsNeedList(ENC_FW_UPDATE_INFO** ppList) { return VEXOEncFWUpdateFailListRead(ppList); }

// Adds the unit to the fail list, or replaces its section when it is there already.
void FailListAdd(const ENC_FW_UPDATE_INFO* pInfo) {
    vexo::SzHash hash(VEXOEncFWInfoToHash(pInfo));
    if (!hash) return;
    char name[32];
    std::snprintf(name, sizeof name, "%llx", static_cast<unsigned long long>(pInfo->unique));
    const int added = VLIBCFileAddSection(VEXO_ENC_FW_UPDATE_FAIL_LIST, name, hash.get(), nullptr);
    if (added == 0) {
        (void)VLIBCFileSetSection(VEXO_ENC_FW_UPDATE_FAIL_LIST, name, nullptr, hash.get(), nullptr);
    }
}

}  // namespace

FUZZ_INIT(fw_record) {
    fuzz::EnterSandbox();
    // The record lives under /usr, which the sandbox holds read-only: writes go to an overlay.
    fuzz::OverlayUsr();
}

FUZZ_TARGET(fw_record) {
    fuzz::Reader in(data);
    const fuzz::Mode mode = fuzz::TakeMode(in);
    vexo::EncFWInfoList unit(VEXOEncFWInfoAlloc());
    if (!unit) return;
    uint8_t flags = 0;
    std::span<const uint8_t> record;
    std::span<const uint8_t> failList;
    if (mode.raw) {
        const bool isFailList = (mode.choice & 1) != 0;
        flags = (isFailList ? 2 : 1) | 4 | 8 | 16;
        unit->unique = kUnique;
        unit->fwTarVer = kTarget;
        std::snprintf(unit->modelName, sizeof unit->modelName, "%s", kModel);
        (isFailList ? failList : record) = in.Rest();
    } else {
        flags = in.Byte();
        unit->unique = in.Int<uint64_t>();
        unit->fwTarVer = in.Int<uint64_t>();
        const std::string model = in.Line(ENC_FW_MODEL_NAME_MAX);
        std::snprintf(unit->modelName, sizeof unit->modelName, "%s", model.c_str());
        const auto recordLen = in.Int<uint16_t>();
        record = in.Bytes(recordLen);
        failList = in.Rest();
    }
    unit->encID = flags >> 4;
    if (flags & 1) fuzz::PutFile(VEXO_ENC_FW_UPDATE_RECORD, record);
    if (flags & 2) fuzz::PutFile(VEXO_ENC_FW_UPDATE_FAIL_LIST, failList);

    // The unit's record before this run's attempt.
    int times = 0;
    int total = 0;
    uint64_t target = 0;
    (void)VEXOEncFWUpdateRecordGet(unit->unique, &times, &total, &target);
    (void)VEXOEncFWUpdateRecordStatusGet(unit.get());
    if (unit->recordState != ENC_FW_RECORD_NEW_TARGET &&
        unit->recordState != ENC_FW_RECORD_SAME_TARGET) {
        __builtin_trap();
    }

    // The lists read from the fail list: the failed ones are a part of all of them.
    ENC_FW_UPDATE_INFO* raw = nullptr;
    (void)VEXOEncFWUpdateFailListRead(&raw);
    vexo::EncFWInfoList all(raw);
    raw = nullptr;
    (void)VEXOEncFWUpdateFailedListGet(&raw);
    vexo::EncFWInfoList failed(raw);
    if (ListLength(failed.get()) > ListLength(all.get())) __builtin_trap();
    for (const ENC_FW_UPDATE_INFO* p = failed.get(); p != nullptr; p = p->next) {
        if (p->recordState != ENC_FW_RECORD_FAILED) __builtin_trap();
    }
    if (all) {
        ENC_FW_UPDATE_INFO* head = all.release();
        (void)VEXOEncFWInfoListReverse(&head);
        all.reset(head);
    }

    // This run's attempt: counted in the record, and the unit marked failed in the fail list.
    if (flags & 4) {
        (void)VEXOEncFWUpdateRecordAdd(unit.get());
        (void)VEXOEncFWUpdateRecordGet(unit->unique, &times, &total, &target);
    }
    if (flags & 8) {
        unit->recordState = ENC_FW_RECORD_FAILED;
        FailListAdd(unit.get());
        (void)VEXOEncFWUpdateFailListExist();
    }
    if (flags & 16) {
        (void)VEXOEncFWNeedUpdateListWriteFrom(&FailListAsNeedList);
        raw = nullptr;
        (void)VEXOEncFWNeedUpdateListRead(&raw);
        vexo::EncFWInfoList need(raw);
    }

    fuzz::RemoveTree(VEXO_ENC_FW_UPDATE_RECORD);
    fuzz::RemoveTree("/usr/vexo");
    fuzz::RemoveTree(VEXO_ENC_FW_UPDATE_FAIL_LIST);
    fuzz::RemoveTree(kRunDir);
}
