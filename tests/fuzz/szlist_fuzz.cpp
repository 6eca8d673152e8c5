// String lists and hashes driven by a small program from the input, as the readers fill them from
// outside text, plus the string helpers that split such text into lists.
//
// Input: items separated by '\x01'. The first item is the program: each byte is one operation
// whose argument is the next item (taken round robin). The list operations work on two lists so
// that unions meet every pair of sort types.
#include <string>
#include <vector>

#include "core/str.h"
#include "core/szlist.h"
#include "fuzz_target.h"

namespace {

// Together with the cap on operations this bounds the work of one run, since bytes of the program
// past the 96th are dropped.
constexpr size_t kMaxItems = 64;
constexpr size_t kMaxOps = 96;

// The cursor starts at 1 and wraps back to 1, so the program in item 0 is handed out as an
// argument only when it is the sole item. With three items, Take yields 1, 2, 1, 2. The vector
// must not be empty.
struct Items {
    std::vector<std::string> items;
    size_t next = 1;
    const std::string& Take() {
        if (items.size() <= 1) return items[0];
        const std::string& s = items[next];
        next = next + 1 < items.size() ? next + 1 : 1;
        return s;
    }
};

int SortType(uint8_t b) {
    static constexpr int kTypes[] = {VLIBSZLIST_SORT_NONE, VLIBSZLIST_SORT_BYTE,
                                     VLIBSZLIST_SORT_UNICODE_CASE};
    return kTypes[b % 3];
}

// A list's bookkeeping must hold whatever the operations did to it.
void CheckList(const VLIBSZLIST* p) {
    if (p == nullptr) return;
    if (p->nItem < 0 || p->nRemain < 0 || p->nSize < 512) __builtin_trap();
    // The header counts as 32 bytes and each item as 8, so a block of 512 bytes may hold at most
    // (512 - 32) / 8 = 60 items. The sum is done in 64 bits so that a wild nItem cannot overflow
    // it.
    if (static_cast<int64_t>(p->nItem) * 8 + 32 > p->nSize) __builtin_trap();
    for (int i = 0; i < p->nItem; ++i) {
        const char* s = VLIBCSzListGet(p, i);
        if (s == nullptr) __builtin_trap();
        const char* base = reinterpret_cast<const char*>(p);
        // Each string has to start inside the list's own block; a pointer left over from a moved
        // block would fail here.
        if (s < base || s >= base + p->nSize) __builtin_trap();
    }
}

// Bit 0 picks the list and the bits above it the operation: 0x0F works on lists[1] with 7 % 14 =
// 7, the union into a new list. One argument is consumed even by operations that ignore it.
void ListOp(uint8_t op, Items& args, vexo::SzList (&lists)[2]) {
    vexo::SzList& list = lists[op & 1];
    const vexo::SzList& other = lists[(op & 1) ^ 1];
    const std::string& arg = args.Take();
    // Ranges over 0 to 79 regardless of the list's length, so positions past the end are tried
    // too.
    const int index = arg.empty() ? 0 : static_cast<uint8_t>(arg[0]) % 80;
    switch ((op >> 1) % 14) {
        case 0: (void)VLIBCSzListPush(list.addr(), arg.c_str()); break;
        case 1: (void)VLIBCSzListUnshift(list.addr(), arg.c_str()); break;
        case 2: (void)VLIBCSzListInsert(list.addr(), index, arg.c_str()); break;
        case 3: (void)VLIBCSzListRemove(list.get(), index); break;
        case 4: (void)VLIBCSzListShift(list.get()); break;
        case 5: (void)VLIBCSzListPop(list.get()); break;
        case 6: (void)VLIBCSzListSort(list.get(), SortType(static_cast<uint8_t>(index))); break;
        case 7: {
            vexo::SzList result(VLIBCSzListOr(list.addr(), other.get(), VLIBSZLIST_OR_NEW));
            CheckList(result.get());
            break;
        }
        case 8: (void)VLIBCSzListOr(list.addr(), other.get(), 0); break;
        case 9: {
            // A buffer of the size the argument names (up to 4 KB), separator from the argument.
            const int cb = arg.size() < 2 ? 1 : (static_cast<uint8_t>(arg[0]) |
                                                 (static_cast<uint8_t>(arg[1]) & 0x0F) << 8);
            // The extra byte is a guard: it must still be 'x' after the dump.
            std::vector<char> buf(static_cast<size_t>(cb) + 1, 'x');
            const int n = VLIBCSzListDump2Str(list.get(), arg.c_str() + std::min<size_t>(2, arg.size()),
                                              buf.data(), cb);
            if (n >= cb) __builtin_trap();
            if (buf[static_cast<size_t>(cb)] != 'x') __builtin_trap();
            break;
        }
        case 10: {
            // Doubling stops at 1 MB: the program can hold many expand steps.
            if (list->nSize > (1 << 20)) break;
            VLIBSZLIST* grown = VLIBCSzListExpand(list.get());
            if (grown != nullptr) {
                (void)list.release();
                // On success the wrapper lets go of the old pointer without freeing it, and takes
                // over the new one; on null it keeps the old list.
                list = vexo::SzList(grown);
            }
            break;
        }
        case 11: (void)VLIBCSzListFind(list.get(), arg.c_str()); break;
        case 12: (void)VLIBCSzListCaseFind(list.get(), arg.c_str()); break;
        default: VLIBCSzListReset(list.get()); break;
    }
    CheckList(list.get());
}

// Bit 0 has no effect here: 0x80 and 0x81 both give 64 % 6 = 4, the key enumeration.
void HashOp(uint8_t op, Items& args, vexo::SzHash& hash) {
    const std::string& key = args.Take();
    switch ((op >> 1) % 6) {
        case 0: (void)VLIBCSzHashSetValue(hash.addr(), key.c_str(), args.Take().c_str()); break;
        case 1: {
            // Many keys at once so that the slots and the string area grow.
            for (int i = 0; i < 40; ++i) {
                const std::string k = key + std::to_string(i);
                (void)VLIBCSzHashSetValue(hash.addr(), k.c_str(), key.c_str());
            }
            break;
        }
        case 2: {
            const char* v = VLIBCSzHashGetValue(hash.get(), key.c_str());
            // The concatenation copies v first, so the call does not read its new value out of the
            // hash it is changing.
            if (v != nullptr) (void)VLIBCSzHashSetValue(hash.addr(), key.c_str(), (std::string(v) + key).c_str());
            break;
        }
        case 3: (void)VLIBCSzHashRemoveKey(hash.get(), key.c_str()); break;
        case 4: {
            vexo::SzList keys(VLIBCSzListAlloc(0));
            const int n = VLIBCSzHashEnumKey(hash.get(), keys.addr());
            // A negative result skips only the count check; whatever keys were listed must still
            // be found.
            if (n >= 0 && n != hash->nItem) __builtin_trap();
            for (int i = 0; i < keys->nItem; ++i) {
                if (VLIBCSzHashGetValue(hash.get(), VLIBCSzListGet(keys.get(), i)) == nullptr) {
                    __builtin_trap();
                }
            }
            break;
        }
        default: {
            // A long key and value.
            const std::string longKey(static_cast<size_t>(key.size()) * 16 + 600, key.empty() ? 'k' : key[0]);
            (void)VLIBCSzHashSetValue(hash.addr(), longKey.c_str(), longKey.c_str());
            break;
        }
    }
}

void StrOp(uint8_t op, Items& args, vexo::SzList& list) {
    const std::string& text = args.Take();
    const std::string& delims = args.Take();
    switch ((op >> 1) % 5) {
        case 0: (void)VLIBCStrTok(text.c_str(), delims.c_str(), list.addr()); break;
        case 1: (void)VLIBCStrSep(text.c_str(), delims.c_str(), list.addr()); break;
        case 2: (void)VLIBCStrSepPair(text.c_str(), list.addr()); break;
        case 3: {
            // The tokenizer gets a writable cursor, so it runs on a copy and the shared argument
            // stays intact for later operations.
            std::string copy = text;
            char* cursor = copy.data();
            int n = 0;
            while (VLIBCStrTokNonEmpty(&cursor, delims.c_str()) != nullptr) {
                // Each non-empty token uses up at least one byte, so more tokens than bytes means
                // the cursor is not advancing.
                if (++n > static_cast<int>(text.size())) __builtin_trap();
            }
            break;
        }
        default: {
            std::string a = text, b = text;
            (void)VLIBCStrTrimSpace(a.data(), nullptr);
            (void)VLIBCStrTrim(b.data(), nullptr, delims.empty() ? nullptr : delims.c_str());
            break;
        }
    }
    CheckList(list.get());
}

}  // namespace

// The lists and the hash live through the whole program, so each operation meets the state left by
// earlier ones. The top two bits choose the group: 0xC1 goes to StrOp with lists[1], where 96 % 5
// = 1 splits by VLIBCStrSep.
FUZZ_TARGET(szlist) {
    Items args{fuzz::Split(data, '\x01', kMaxItems)};
    const std::string program = args.items[0].substr(0, kMaxOps);
    vexo::SzList lists[2] = {vexo::SzList(VLIBCSzListAlloc(0)), vexo::SzList(VLIBCSzListAlloc(0))};
    vexo::SzHash hash(VLIBCSzHashAlloc(0));
    // The operations dereference these directly, so a failed allocation ends the run early.
    if (!lists[0] || !lists[1] || !hash) return;
    for (const char c : program) {
        const auto op = static_cast<uint8_t>(c);
        switch (op >> 6) {
            case 0:
            case 1: ListOp(op, args, lists); break;
            case 2: HashOp(op, args, hash); break;
            default: StrOp(op, args, lists[op & 1]); break;
        }
    }
}
