// Firmware update records and lists: the node list, the section form of a node, the update
// record's counters, the fail list and the need-update list files.
#include "enclosure/fw_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../core/tests/body_check.h"
#include "core/kvfile.h"
#include "core/szlist.h"
#include "testbed/appliance.h"

namespace {

// Exercises firmware update nodes in memory, as sections of key/value files, and as the three
// files kept at fixed paths. Expected file text is built independently by SlotOrder, NodeSection,
// ListFile and RecordSection, then compared byte for byte with what the library wrote, so key
// order and number formats are part of the contract. Node mirrors the library's struct by value;
// MakeNode and MakeList turn it into library objects and Nodes turns them back for comparison.
// EncFWInfoFile tests use a scratch path, while EncFWRecordTestbed tests run their bodies inside
// an appliance and report through the body's exit code.
constexpr const char* kSource = "enclosure_firmware_update_record";

// Order in which a new 31-slot hash lays out the keys stored in the given order: the home slot is
// the wrap-around sum of the key's little-endian 32-bit words (zero-padded) modulo 31, collisions
// go to the next free slot.
std::vector<std::string> SlotOrder(const std::vector<std::string>& keys) {
    // The slot count decides the order of keys in every expected section, so it has to match the
    // table size the library starts with. The node keys show it: modelName lands in slot 4,
    // fwTarVer in 22, recordState also in 22 and so moves to 23, and encID in 28. The file
    // therefore lists modelName, fwTarVer, recordState, encID.
    constexpr unsigned kSlots = 31;
    std::vector<std::string> slots(kSlots);
    for (const auto& k : keys) {
        // The 32-bit width matters because the sum may wrap. The three words of "update_times" add
        // up to more than 2^32, and the wrapped sum gives slot 8, where a wider type would give
        // 12.
        uint32_t sum = 0;
        for (std::size_t i = 0; i < k.size(); i += 4) {
            uint32_t word = 0;
            // A last group shorter than four bytes leaves the upper bytes of the word at zero. For
            // "encID" the second word is just 'D', 0x44.
            for (std::size_t b = 0; b < 4 && i + b < k.size(); ++b)
                word |= static_cast<uint32_t>(static_cast<unsigned char>(k[i + b])) << (8 * b);
            sum += word;
        }
        // Insertion order matters on a collision: the key stored first keeps the home slot. The
        // probe ends because callers pass at most four keys for 31 slots. Empty strings mark free
        // slots, so a key must not be empty.
        unsigned slot = sum % kSlots;
        while (!slots[slot].empty()) slot = (slot + 1) % kSlots;
        slots[slot] = k;
    }
    std::vector<std::string> order;
    for (auto& s : slots)
        if (!s.empty()) order.push_back(s);
    return order;
}

// Lower case, without prefix or padding: 0x1f4 becomes "1f4" and 0 becomes "0". Section names and
// version values share this form, so a unit's section is found only by the same spelling.
std::string Hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%" PRIx64, v);
    return buf;
}

struct Node {
    int32_t encID;
    std::string modelName;
    uint64_t unique;
    uint64_t fwTarVer;
    int32_t recordState;
};

// One section of a list file, as the section writer lays out the node's four keys.
std::string NodeSection(const Node& n) {
    // The unit's unique number becomes the section name and is not repeated among the keys, which
    // is why a node has five data fields but four keys.
    std::string out = "[" + Hex(n.unique) + "]\n";
    for (const auto& k : SlotOrder({"encID", "modelName", "fwTarVer", "recordState"})) {
        // Mixed bases: encID and recordState are signed decimal, fwTarVer is hexadecimal. A target
        // of 0x3c is written as 3c, not 60.
        std::string v = k == "encID"       ? std::to_string(n.encID)
                        : k == "modelName" ? n.modelName
                        : k == "fwTarVer"  ? Hex(n.fwTarVer)
                                           : std::to_string(n.recordState);
        out += k + "=" + v + "\n";
    }
    return out;
}

// A file grown section by section from nothing: the first add puts a line end in the empty file.
std::string ListFile(const std::vector<Node>& nodes) {
    // Applies only to a file that was empty when its first section was added. Tests that start
    // from a file with content compare without this leading line end.
    std::string out = "\n";
    for (const auto& n : nodes) out += NodeSection(n);
    return out;
}

std::string RecordSection(uint64_t unique, int times, int total, uint64_t target) {
    std::string out = "[" + Hex(unique) + "]\n";
    // The slots for these keys are 1 for update_target_version, 8 for update_times and 9 for
    // update_times_total, so the target comes first in the file although it is passed last.
    for (const auto& k : SlotOrder({"update_times", "update_times_total", "update_target_version"})) {
        std::string v = k == "update_times"         ? std::to_string(times)
                        : k == "update_times_total" ? std::to_string(total)
                                                    : Hex(target);
        out += k + "=" + v + "\n";
    }
    return out;
}

// Returns a node the caller owns, or null when the allocation fails. The name is cut to the
// field's size with its terminator kept, and next stays as the allocator set it.
ENC_FW_UPDATE_INFO* MakeNode(const Node& n) {
    ENC_FW_UPDATE_INFO* p = VEXOEncFWInfoAlloc();
    if (p == nullptr) return nullptr;
    p->encID = n.encID;
    std::snprintf(p->modelName, sizeof(p->modelName), "%s", n.modelName.c_str());
    p->unique = n.unique;
    p->fwTarVer = n.fwTarVer;
    p->recordState = n.recordState;
    return p;
}

vexo::EncFWInfoList MakeList(const std::vector<Node>& nodes) {
    ENC_FW_UPDATE_INFO* head = nullptr;
    // The result is dropped on purpose: a null node from MakeNode is refused with -1 and the list
    // comes out shorter, which a later comparison with the expected nodes reveals. An empty vector
    // leaves head null.
    for (const auto& n : nodes) (void)VEXOEncFWInfoListAppend(&head, MakeNode(n));
    return vexo::EncFWInfoList(head);
}

// Copies the list into values, so the result stays usable after the nodes are freed. A null head
// gives an empty vector, which lets empty lists be compared like the others.
std::vector<Node> Nodes(const ENC_FW_UPDATE_INFO* p) {
    std::vector<Node> out;
    for (; p != nullptr; p = p->next)
        out.push_back({p->encID, p->modelName, p->unique, p->fwTarVer, p->recordState});
    return out;
}

// Compares the five data fields, which lets the gtest and body checks compare whole vectors of
// nodes. The next pointer has no counterpart in Node, so list order is checked by position in the
// vector.
bool operator==(const Node& a, const Node& b) {
    return a.encID == b.encID && a.modelName == b.modelName && a.unique == b.unique &&
           a.fwTarVer == b.fwTarVer && a.recordState == b.recordState;
}

std::ostream& operator<<(std::ostream& os, const Node& n) {
    return os << "{" << n.encID << "," << n.modelName << "," << Hex(n.unique) << ","
              << Hex(n.fwTarVer) << "," << n.recordState << "}";
}

std::ostream& operator<<(std::ostream& os, const std::vector<Node>& v) {
    for (const auto& n : v) os << n;
    return os;
}

// A file that cannot be opened yields an empty string, the same as an empty file. Binary mode
// keeps line ends exactly as they were written.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the whole content. The stream closes on return, so the library sees the full text when
// it opens the file next.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// 63 characters is the longest model name a node keeps; MalformedSections shows 80 characters
// being cut to this length. It must stay defined above kRows, which copies it during static
// initialisation.
const std::string kMax63(63, 'M');

// Rows for the section form: ordinary units, extremes of every field.
const std::vector<Node> kRows = {
    {0, "RX1217sas", 0x500143801234567fULL, 0x3c, -1},
    {1, "RXD1215sas", 0x5001438012345aa0ULL, 0x1f4, 0},
    {7, "", 0x1, 0, 1},
    {-3, kMax63, 0xffffffffffffffffULL, 0xffffffffffffffffULL, 2},
    {2147483647, "FX2421", 0, 0x1000000000ULL, 2},
};

// ---- Nodes and lists --------------------------------------------------------------------------

TEST(EncFWInfoList, NewNodeIsZeroWithStateNotSet) {
    // The owning wrapper frees the node on each way out, including a failed check.
    vexo::EncFWInfoList node(VEXOEncFWInfoAlloc());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->encID, 0);
    EXPECT_EQ(node->modelName[0], '\0');
    EXPECT_EQ(node->unique, 0u);
    EXPECT_EQ(node->fwTarVer, 0u);
    // The starting state is -1 and not 0, because 0 is a real answer: the status lookup sets it
    // for a unit without an earlier attempt at the same target.
    EXPECT_EQ(node->recordState, -1);
    EXPECT_EQ(node->next, nullptr);
}

// Follows one list through its edits: 0,1,2 after the first appends; 0,2 once node 1 is removed;
// 0,2,1,3 after appending 1 and 3; 3,1,2,0 when reversed. Removing the head then leaves 1,2,0.
TEST(EncFWInfoList, AppendRemoveReverse) {
    ENC_FW_UPDATE_INFO* head = nullptr;
    EXPECT_EQ(VEXOEncFWInfoListAppend(nullptr, nullptr), -1);
    EXPECT_EQ(VEXOEncFWInfoListAppend(&head, nullptr), -1);
    EXPECT_EQ(VEXOEncFWInfoListReverse(&head), -1);  // empty list
    ENC_FW_UPDATE_INFO* n[4];
    for (int i = 0; i < 4; ++i) {
        n[i] = MakeNode({i, "m", static_cast<uint64_t>(i), 0, -1});
        ASSERT_NE(n[i], nullptr);
    }
    // A valid node with an empty list is an error, whereas a node absent from a list that has
    // entries is a success without effect.
    EXPECT_EQ(VEXOEncFWInfoListRemove(&head, n[0]), -1);  // empty list
    for (int i = 0; i < 3; ++i) EXPECT_EQ(VEXOEncFWInfoListAppend(&head, n[i]), 0);
    EXPECT_EQ(head, n[0]);
    EXPECT_EQ(VEXOEncFWInfoListRemove(&head, nullptr), -1);
    EXPECT_EQ(VEXOEncFWInfoListRemove(&head, n[3]), 0);  // not in the list: nothing changes
    EXPECT_EQ(VEXOEncFWInfoListRemove(&head, n[1]), 0);
    // Removal must clear the link. The node is appended again below, and a stale pointer to n[2]
    // would tie the list into a loop.
    EXPECT_EQ(n[1]->next, nullptr);
    EXPECT_EQ(head->next, n[2]);
    EXPECT_EQ(VEXOEncFWInfoListAppend(&head, n[1]), 0);
    EXPECT_EQ(VEXOEncFWInfoListAppend(&head, n[3]), 0);
    EXPECT_EQ(VEXOEncFWInfoListReverse(&head), 0);
    std::vector<int32_t> ids;
    for (auto* p = head; p != nullptr; p = p->next) ids.push_back(p->encID);
    EXPECT_EQ(ids, (std::vector<int32_t>{3, 1, 2, 0}));
    EXPECT_EQ(VEXOEncFWInfoListRemove(&head, n[3]), 0);  // the head
    EXPECT_EQ(head, n[1]);
    // Removal unlinks a node without freeing it, so n[3] belongs to the test again and is released
    // apart from the three nodes still on the list.
    VEXOEncFWInfoListFree(n[3]);
    VEXOEncFWInfoListFree(head);
    VEXOEncFWInfoListFree(nullptr);
}

// ---- Section form -----------------------------------------------------------------------------

TEST(EncFWInfoHash, FourKeysInTheirFormats) {
    EXPECT_EQ(VEXOEncFWInfoToHash(nullptr), nullptr);
    for (const auto& row : kRows) {
        vexo::EncFWInfoList node(MakeNode(row));
        vexo::SzHash hash(VEXOEncFWInfoToHash(node.get()));
        ASSERT_TRUE(hash) << row;
        // Exactly four entries, also for the row with an empty model name: an empty value is
        // stored and not skipped. A reader leaves out a section that lacks a key, so this keeps
        // such a node readable.
        EXPECT_EQ(hash->nItem, 4);
        EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "encID"), std::to_string(row.encID).c_str());
        EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "modelName"), row.modelName.c_str());
        EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "fwTarVer"), Hex(row.fwTarVer).c_str());
        EXPECT_STREQ(VLIBCSzHashGetValue(hash.get(), "recordState"),
                     std::to_string(row.recordState).c_str());
    }
}

class EncFWInfoFile : public ::testing::Test {
  protected:
    // Only composes the path. MissingFileGivesEmptyListAndNoNode relies on no file being there
    // when its body starts.
    void SetUp() override { file_ = testbed::ScratchDir() + "/list"; }
    std::string file_;
};

TEST_F(EncFWInfoFile, RoundTripNodeSectionNode) {
    for (const auto& row : kRows) {
        vexo::EncFWInfoList node(MakeNode(row));
        vexo::SzHash hash(VEXOEncFWInfoToHash(node.get()));
        ASSERT_TRUE(hash);
        // The result 1 means the section was added. The rows have distinct unique numbers, so each
        // gets a section of its own in the growing file.
        EXPECT_EQ(VLIBCFileAddSection(file_.c_str(), Hex(row.unique).c_str(), hash.get(), nullptr),
                  1);
    }
    EXPECT_EQ(ReadAll(file_), ListFile(kRows));

    // Looks up a section from the middle of the file, so the reader must stop at the right name
    // and not take the first one. The node's unique field is rebuilt from that section name.
    vexo::EncFWInfoList one(VEXOEncFWInfoFromSection(Hex(kRows[1].unique).c_str(), file_.c_str()));
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(Nodes(one.get()), std::vector<Node>{kRows[1]});

    ENC_FW_UPDATE_INFO* raw = nullptr;
    EXPECT_EQ(VEXOEncFWInfoListGetFromFile(&raw, file_.c_str()), 0);
    vexo::EncFWInfoList list(raw);
    EXPECT_EQ(Nodes(list.get()), kRows);  // file order
}

TEST_F(EncFWInfoFile, MissingFileGivesEmptyListAndNoNode) {
    // A deliberately bogus pointer, never dereferenced. It proves that the reader itself stores
    // null for an empty list and does not merely leave the caller's value alone.
    ENC_FW_UPDATE_INFO* raw = reinterpret_cast<ENC_FW_UPDATE_INFO*>(0x1);
    EXPECT_EQ(VEXOEncFWInfoListGetFromFile(&raw, file_.c_str()), 0);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(VEXOEncFWInfoFromSection("1", file_.c_str()), nullptr);
    EXPECT_EQ(VEXOEncFWInfoListGetFromFile(nullptr, file_.c_str()), -1);

    WriteAll(file_, "");  // an empty file: an empty list as well
    raw = reinterpret_cast<ENC_FW_UPDATE_INFO*>(0x1);
    EXPECT_EQ(VEXOEncFWInfoListGetFromFile(&raw, file_.c_str()), 0);
    EXPECT_EQ(raw, nullptr);
}

TEST_F(EncFWInfoFile, MalformedSections) {
    const std::string longName(80, 'L');
    WriteAll(file_,
             "[a1]\nencID=1\nmodelName=A\nfwTarVer=10\nrecordState=2\n"
             // no recordState: left out
             "[b2]\nencID=2\nmodelName=B\nfwTarVer=20\n"
             // a name that is not hexadecimal reads as 0; values without digits read as 0
             "[zz]\nencID=x\nmodelName=" + longName + "\nfwTarVer=g\nrecordState=\n"
             // no modelName: left out
             "[c3]\nencID=3\nfwTarVer=30\nrecordState=1\n"
             // hexadecimal with prefix and upper case, blanks and quotes trimmed
             "[DEF]\nencID = 12 \nmodelName=\"Q S\"\nfwTarVer=0xAB\nrecordState=-1\n");
    ENC_FW_UPDATE_INFO* raw = nullptr;
    EXPECT_EQ(VEXOEncFWInfoListGetFromFile(&raw, file_.c_str()), 0);
    vexo::EncFWInfoList list(raw);
    // Five sections give three nodes: b2 and c3 each lack a key and are dropped, while the rest
    // keep their file order. A key that is present but has an empty value, like recordState in zz,
    // counts as 0 and does not drop the section.
    const std::vector<Node> want = {
        {1, "A", 0xa1, 0x10, 2},
        {0, longName.substr(0, 63), 0, 0, 0},
        {12, "Q S", 0xdef, 0xab, -1},
    };
    EXPECT_EQ(Nodes(list.get()), want);
}

// ---- Files at their fixed paths, inside the appliance -----------------------------------------

class EncFWRecordTestbed : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        tb_ = std::make_unique<testbed::Appliance>();
        // The library does not create this folder for the update record;
        // RecordThatCannotBeWrittenFails removes it and expects the add to fail.
        tb_->MkdirP("/usr/vexo/etc");
    }
    bool Logged(std::string_view text) {
        return bodycheck::HasLog(*tb_, kSource, text, LOG_ERR);
    }
    std::unique_ptr<testbed::Appliance> tb_;
};

struct RecordStep {
    uint64_t target;        // fwTarVer of the attempt
    int stateBefore;        // recordState found before the attempt
    int times, total;       // counters after the attempt
};

// The two counters differ in what resets them. Targets 3c, 3c, 3d, 3d, 3c give update_times 1, 2,
// 1, 2, 1, while update_times_total runs from 1 to 5. Only the latest target is stored, so
// returning to 3c does not pick up its earlier count.
TEST_F(EncFWRecordTestbed, CountersAcrossAttempts) {
    constexpr uint64_t kUnitA = 0x500143801234567fULL;
    constexpr uint64_t kUnitB = 0x5001438000000100ULL;
    const std::vector<RecordStep> steps = {
        {0x3c, 0, 1, 1},  // first attempt
        {0x3c, 1, 2, 2},  // same target
        {0x3d, 0, 1, 3},  // new target
        {0x3d, 1, 2, 4},
        {0x3c, 0, 1, 5},  // back to the old target counts as a new one
    };
    // Checks made inside the body reach the outer test through the exit code and the captured
    // error output, hence the check on both after the run.
    auto r = tb_->RunBody([&] {
        // Non-zero starting values, so the zeros expected next must have been written by the call.
        int times = -1, total = -1;
        uint64_t target = 7;
        BODY_EQ(VEXOEncFWUpdateRecordGet(kUnitA, &times, &total, &target), 0);  // no file
        BODY_EQ(times, 0);
        BODY_EQ(total, 0);
        BODY_EQ(target, 0u);
        // Unit B is recorded first, so its section stays ahead of unit A's in the file. The
        // wrapper on the next line owns the node, and b remains valid until the body ends because
        // it is used again after the loop.
        ENC_FW_UPDATE_INFO* b = MakeNode({1, "B", kUnitB, 0xabc, -1});
        vexo::EncFWInfoList ownB(b);
        BODY_EQ(VEXOEncFWUpdateRecordAdd(b), 0);
        for (const auto& s : steps) {
            vexo::EncFWInfoList a(MakeNode({0, "A", kUnitA, s.target, -1}));
            // The status has to be asked before the attempt is added. Adding stores the target,
            // and from then on the same question would answer 1 for every step.
            BODY_EQ(VEXOEncFWUpdateRecordStatusGet(a.get()), 0);
            BODY_EQ(a->recordState, s.stateBefore);
            BODY_EQ(VEXOEncFWUpdateRecordAdd(a.get()), 0);
            BODY_EQ(VEXOEncFWUpdateRecordGet(kUnitA, &times, &total, &target), 1);
            BODY_EQ(times, s.times);
            BODY_EQ(total, s.total);
            BODY_EQ(target, s.target);
            // Comparing the whole file at each step shows that unit A's section is rewritten in
            // place, not appended again, and that unit B's text does not change.
            BODY_EQ(testbed::ReadWholeFile(VEXO_ENC_FW_UPDATE_RECORD),
                    "\n" + RecordSection(kUnitB, 1, 1, 0xabc) +
                        RecordSection(kUnitA, s.times, s.total, s.target));
        }
        // The other unit is untouched and still counts on its own.
        BODY_EQ(VEXOEncFWUpdateRecordGet(kUnitB, &times, &total, &target), 1);
        BODY_EQ(times, 1);
        BODY_EQ(total, 1);
        BODY_EQ(target, 0xabcu);
        // The first section is replaced where it stands; the file keeps one section per unit.
        BODY_EQ(VEXOEncFWUpdateRecordAdd(b), 0);
        BODY_EQ(testbed::ReadWholeFile(VEXO_ENC_FW_UPDATE_RECORD),
                "\n" + RecordSection(kUnitB, 2, 2, 0xabc) + RecordSection(kUnitA, 1, 5, 0x3c));
        // A unit without a section reads as zeros.
        BODY_EQ(VEXOEncFWUpdateRecordGet(0x42, &times, &total, &target), 0);
        BODY_EQ(times, 0);
        BODY_EQ(total, 0);
        BODY_EQ(target, 0u);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
}

TEST_F(EncFWRecordTestbed, RecordThatCannotBeWrittenFails) {
    tb_->Remove("/usr/vexo/etc");  // the record's folder is not made here
    auto r = tb_->RunBody([&] {
        vexo::EncFWInfoList n(MakeNode({0, "A", 0x10, 0x3c, -1}));
        BODY_EQ(VEXOEncFWUpdateRecordAdd(n.get()), -1);
        BODY_EQ(VEXOEncFWUpdateRecordAdd(nullptr), -1);
        BODY_EQ(VEXOEncFWUpdateRecordStatusGet(nullptr), -1);
        // A missing record is not an error for the status lookup: it succeeds and turns the node's
        // state from -1 to 0, meaning no earlier attempt at this target.
        BODY_EQ(VEXOEncFWUpdateRecordStatusGet(n.get()), 0);
        BODY_EQ(n->recordState, 0);
        BODY_CHECK(VEXOEncFWInfoFromSection("10", VEXO_ENC_FW_UPDATE_RECORD) == nullptr);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_FALSE(tb_->Exists(VEXO_ENC_FW_UPDATE_RECORD));
    for (const char* m : {"Failed to add section", "Failed to set enclosure firmware record into file",
                          "File not existed: /usr/vexo/etc/encFWUpdateRecord"})
        EXPECT_TRUE(Logged(m)) << m << "\n" << bodycheck::AllLogs(*tb_);
}

struct DamagedRecord {
    const char* body;     // the section's lines
    const char* message;  // what the read logs
};

TEST_F(EncFWRecordTestbed, DamagedRecordReadsAsMissingAndIsRewritten) {
    // Each row breaks the record differently. Twenty nines exceed 64 bits; 3000000000 fits 64 bits
    // but not an int, whose maximum is 2147483647; seventeen hexadecimal f digits need 68 bits;
    // the last row lacks a key altogether.
    const std::vector<DamagedRecord> rows = {
        {"update_times=99999999999999999999\nupdate_times_total=4\nupdate_target_version=3c\n",
         "Failed to covert update_times to int"},
        {"update_times=3000000000\nupdate_times_total=4\nupdate_target_version=3c\n",
         "Failed to covert update_times to int"},
        {"update_times=1\nupdate_times_total=-99999999999999999999\nupdate_target_version=3c\n",
         "Failed to covert update_times_total to int"},
        {"update_times=1\nupdate_times_total=4\nupdate_target_version=fffffffffffffffff\n",
         "Failed to covert update_target_version to int"},
        {"update_times=1\nupdate_target_version=3c\n", "Failed to get value of update_times_total"},
    };
    for (const auto& row : rows) {
        // The first two rows expect the same message, so a leftover line from the first would let
        // the second pass without logging anything.
        tb_->ClearLogs();
        tb_->WriteFile(VEXO_ENC_FW_UPDATE_RECORD, std::string("[10]\n") + row.body);
        auto r = tb_->RunBody([&] {
            // Recognisable values show that a damaged section leaves the outputs untouched. A unit
            // with no section returns 0 too, but has its outputs set to zero, so callers cannot
            // count on the outputs after a 0.
            int times = 5, total = 6;
            uint64_t target = 7;
            BODY_EQ(VEXOEncFWUpdateRecordGet(0x10, &times, &total, &target), 0);
            BODY_EQ(times, 5);  // the caller's values stay
            BODY_EQ(total, 6);
            BODY_EQ(target, 7u);
            vexo::EncFWInfoList n(MakeNode({0, "A", 0x10, 0x3c, -1}));
            BODY_EQ(VEXOEncFWUpdateRecordStatusGet(n.get()), 0);
            BODY_EQ(n->recordState, 0);
            BODY_EQ(VEXOEncFWUpdateRecordAdd(n.get()), 0);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << row.body << r.err;
        EXPECT_TRUE(Logged(row.message)) << row.body << bodycheck::AllLogs(*tb_);
        // Fresh values, in place of the damaged ones.
        EXPECT_EQ(tb_->ReadFile(VEXO_ENC_FW_UPDATE_RECORD), RecordSection(0x10, 1, 1, 0x3c));
    }
    // Text without digits reads as 0.
    tb_->WriteFile(VEXO_ENC_FW_UPDATE_RECORD,
                   "[10]\nupdate_times=x\nupdate_times_total=\"\"\nupdate_target_version=zz\n");
    auto r = tb_->RunBody([&] {
        int times = 5, total = 6;
        uint64_t target = 7;
        // Unlike an overflowing number, text without digits counts as a readable record: the call
        // returns 1 and stores zeros.
        BODY_EQ(VEXOEncFWUpdateRecordGet(0x10, &times, &total, &target), 1);
        BODY_EQ(times, 0);
        BODY_EQ(total, 0);
        BODY_EQ(target, 0u);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
}

// Contrasts the two readers of one file: the plain read returns all four sections, while the
// failed-only read keeps those with recordState 2. States 1 and -1 are filtered out, which leaves
// sections 0 and 2 in file order.
TEST_F(EncFWRecordTestbed, FailListAndFailedOnly) {
    const std::vector<Node> sections = {
        {0, "RX1217sas", 0x5001438000000a00ULL, 0x3c, 2},
        {1, "RX1217sas", 0x5001438000000b00ULL, 0x3c, 1},
        {2, "RXD1215sas", 0x5001438000000c00ULL, 0x1f4, 2},
        {3, "RXD1215sas", 0x5001438000000d00ULL, 0x1f4, -1},
    };
    auto r = tb_->RunBody([&] {
        // No file: empty lists and success.
        BODY_EQ(VEXOEncFWUpdateFailListExist(), 0);
        ENC_FW_UPDATE_INFO* raw = reinterpret_cast<ENC_FW_UPDATE_INFO*>(0x1);
        BODY_EQ(VEXOEncFWUpdateFailListRead(&raw), 0);
        BODY_CHECK(raw == nullptr);
        raw = reinterpret_cast<ENC_FW_UPDATE_INFO*>(0x1);
        BODY_EQ(VEXOEncFWUpdateFailedListGet(&raw), 0);
        BODY_CHECK(raw == nullptr);

        // Written the way the failed units are added: add, or set when already there.
        for (const auto& s : sections) {
            vexo::EncFWInfoList n(MakeNode(s));
            vexo::SzHash h(VEXOEncFWInfoToHash(n.get()));
            BODY_EQ(VLIBCFileAddSection(VEXO_ENC_FW_UPDATE_FAIL_LIST, Hex(s.unique).c_str(), h.get(),
                                        nullptr),
                    1);
        }
        BODY_EQ(testbed::ReadWholeFile(VEXO_ENC_FW_UPDATE_FAIL_LIST), ListFile(sections));
        BODY_EQ(VEXOEncFWUpdateFailListExist(), 1);
        BODY_EQ(VEXOEncFWUpdateFailListRead(&raw), 0);
        // Takes ownership before raw is reused for the second list; otherwise the first list would
        // leak.
        vexo::EncFWInfoList all(raw);
        BODY_EQ(Nodes(all.get()), sections);
        BODY_EQ(VEXOEncFWUpdateFailedListGet(&raw), 0);
        vexo::EncFWInfoList failed(raw);
        BODY_EQ(Nodes(failed.get()), (std::vector<Node>{sections[0], sections[2]}));

        // Every node not failed: an empty list, null head.
        const std::string none = ListFile({sections[1], sections[3]});
        BODY_CHECK(testbed::WriteWholeFile(VEXO_ENC_FW_UPDATE_FAIL_LIST, none));
        // Set back to a bogus value so that the null checked below must come from this call.
        // Filtering everything out is a success with an empty list, not an error.
        raw = reinterpret_cast<ENC_FW_UPDATE_INFO*>(0x1);
        BODY_EQ(VEXOEncFWUpdateFailedListGet(&raw), 0);
        BODY_CHECK(raw == nullptr);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
}

TEST_F(EncFWRecordTestbed, FailListSectionWithoutStateIsLeftOut) {
    tb_->WriteFile(VEXO_ENC_FW_UPDATE_FAIL_LIST,
                   "[a]\nencID=0\nmodelName=A\nfwTarVer=1\n"
                   "[b]\nencID=1\nmodelName=B\nfwTarVer=2\nrecordState=2\n");
    auto r = tb_->RunBody([&] {
        ENC_FW_UPDATE_INFO* raw = nullptr;
        BODY_EQ(VEXOEncFWUpdateFailListRead(&raw), 0);
        vexo::EncFWInfoList list(raw);
        // The incomplete section is skipped and logged, but the read as a whole still returns 0
        // and goes on to the next one. The surviving node's unique number 0xb comes from its name,
        // [b].
        BODY_EQ(Nodes(list.get()), (std::vector<Node>{{1, "B", 0xb, 2, 2}}));
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("Failed to get value of recordState")) << bodycheck::AllLogs(*tb_);
}

// The need-update list builders the writer is tested with.
const std::vector<Node> kNeed = {
    {0, "RX1217sas", 0x500143801234567fULL, 0x3c, 0},
    {2, "RXD1215sas", 0x5001438000000c00ULL, 0x1f4, 1},
};
// Gives up ownership through release, so the nodes outlive this function and pass to whoever
// called the builder.
int NeedTwo(ENC_FW_UPDATE_INFO** pp) {
    *pp = MakeList(kNeed).release();
    return 0;
}
// Success with a null list means there is nothing to update, which the writer must tell apart from
// the failure in NeedFails.
int NeedNone(ENC_FW_UPDATE_INFO** pp) {
    *pp = nullptr;
    return 0;
}
// Leaves the caller's pointer unset, so the writer may look at the list only after checking the
// result.
int NeedFails(ENC_FW_UPDATE_INFO** /*pp*/) {
    return -1;
}

TEST_F(EncFWRecordTestbed, NeedUpdateListWrittenWholeAndReadBack) {
    // With the folder gone, the first write has to create it; its mode is checked at the end of
    // the test.
    tb_->Remove("/run/vexosas");
    auto r = tb_->RunBody([&] {
        ENC_FW_UPDATE_INFO* raw = reinterpret_cast<ENC_FW_UPDATE_INFO*>(0x1);
        BODY_EQ(VEXOEncFWNeedUpdateListRead(&raw), 0);  // no file yet
        BODY_CHECK(raw == nullptr);

        BODY_EQ(VEXOEncFWNeedUpdateListWriteFrom(NeedTwo), 0);
        BODY_EQ(testbed::ReadWholeFile(VEXO_ENC_FW_NEED_UPDATE_LIST), ListFile(kNeed));
        BODY_EQ(VEXOEncFWNeedUpdateListRead(&raw), 0);
        vexo::EncFWInfoList back(raw);
        BODY_EQ(Nodes(back.get()), kNeed);

        // A failing builder leaves the list as it was.
        BODY_EQ(VEXOEncFWNeedUpdateListWriteFrom(NeedFails), -1);
        // The list survives a failed write because new content goes to a temporary file that takes
        // the list's place only by a rename at the end.
        BODY_EQ(testbed::ReadWholeFile(VEXO_ENC_FW_NEED_UPDATE_LIST), ListFile(kNeed));

        // Nothing to update: the list is replaced by an empty file.
        char tmp[256];
        // The name contains the process id, so it has to be built inside the body, in the process
        // that runs the writer. Built outside, it could name a different file.
        std::snprintf(tmp, sizeof(tmp), "%s.%4d", VEXO_ENC_FW_NEED_UPDATE_LIST,
                      static_cast<int>(getpid()));
        std::remove(tmp);  // the failed write left its temporary file behind
        BODY_EQ(VEXOEncFWNeedUpdateListWriteFrom(NeedNone), 0);
        // Completely empty, without even the leading line end, since that is added along with a
        // first section.
        BODY_EQ(testbed::ReadWholeFile(VEXO_ENC_FW_NEED_UPDATE_LIST), std::string());
        raw = reinterpret_cast<ENC_FW_UPDATE_INFO*>(0x1);
        BODY_EQ(VEXOEncFWNeedUpdateListRead(&raw), 0);
        BODY_CHECK(raw == nullptr);
        BODY_EQ(VEXOEncFWNeedUpdateListWriteFrom(nullptr), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
    EXPECT_TRUE(Logged("Failed to get list of enclosure needed to be update"));
    struct stat st {};
    ASSERT_EQ(::stat(tb_->HostPath("/run/vexosas").c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so the folder must
    // have exactly 0755 and none of those three.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(EncFWRecordTestbed, NeedUpdateTemporaryNameAndLeftoverContent) {
    // The temporary name is the list path, ".", and the process id right-aligned in four places;
    // an existing temporary file is written on with its content.
    tb_->MkdirP("/run/vexosas");
    auto r = tb_->RunBody([&] {
        char tmp[256];
        std::snprintf(tmp, sizeof(tmp), "%s.%4d", VEXO_ENC_FW_NEED_UPDATE_LIST,
                      static_cast<int>(getpid()));
        const std::string stale = NodeSection({9, "OLD", 0x99, 1, 0});
        BODY_CHECK(testbed::WriteWholeFile(tmp, stale));
        BODY_EQ(VEXOEncFWNeedUpdateListWriteFrom(NeedTwo), 0);
        // The leftover section comes first and there is no leading line end, because the temporary
        // file was not empty when the new sections were added. ListFile would therefore not match
        // here.
        BODY_EQ(testbed::ReadWholeFile(VEXO_ENC_FW_NEED_UPDATE_LIST),
                stale + NodeSection(kNeed[0]) + NodeSection(kNeed[1]));
        BODY_CHECK(::access(tmp, F_OK) != 0);  // gone by the rename
        // The field is four wide, so process id 42 gives two blanks before the digits, while an id
        // of 1000 or more fills it and leaves none.
        BODY_CHECK(std::strchr(tmp, ' ') != nullptr || getpid() >= 1000);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
}

}  // namespace
