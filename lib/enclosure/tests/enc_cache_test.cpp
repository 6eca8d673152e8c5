// The enclosure list cache over emulated topologies: the serialized block and its file form, the
// trailer check, the enumeration retries, the size limit, the enclosure numbers and the disk
// location label (also of a vanished disk, from the snapshot).
#include "enclosure/enc_cache.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/errslot.h"

#include "../../core/tests/body_check.h"
#include "testbed/appliance.h"
#include "testbed/sas.h"

namespace {
// A namespace of its own: the test files of a program compile as one unit.
namespace enc_cache_test {

namespace sas = testbed::sas;

constexpr const char* kSource = "enc_cache";
constexpr const char* kInternalBoard = "VX-SAS3008-INT";
// These identities double as the expected order of the enumerated list, HBA first, and show up in
// log texts as bare hex, for example 5000c50000000100 for the first unit.
constexpr uint64_t kHba = 0x500605b000000006ULL;
constexpr uint64_t kUnit1 = 0x5000c50000000100ULL;
constexpr uint64_t kUnit2 = 0x5000c50000000200ULL;

// Sizes of the file form, written out by hand so that a change of the structures shows up as a
// failed comparison. A node is two 8-byte references and two 32-bit words, 24 bytes in all.
constexpr std::size_t kNode = 24;
constexpr std::size_t kRecord = 224;
// Two 8-byte marks, three 32-bit words and four zero bytes: 8 + 12 + 8 + 4 = 32.
constexpr std::size_t kTrailerSize = 32;

// An NH620 appliance with its internal HBA host0, a KE140 unit with disk sas12 in slot 3 behind it
// and a KE240 unit behind that one.
struct Chain {
    sas::Topology topo;
    // Device names the topology gave the two units. The tests need them to write mapping keys of
    // the form "/dev/<sg>=<number>".
    std::string sg1;
    std::string sg2;
};

// The units are chained through their parent argument: the first hangs on "host0", the second on
// "expander-0:0", the expander of the first. Finish() comes after the last unit has been added,
// and the sg names are copied out so that they outlive the references to the units.
Chain ChainTopology() {
    Chain c;
    c.topo.hbas.push_back({0, kHba, kInternalBoard});
    auto& first = c.topo.AddUnit("KE140", "0205", kUnit1, "host0", "S1");
    first.disks.push_back({12, 0x5000c5aa00000012ULL, 16 + 3});
    c.sg1 = first.sg;
    auto& second = c.topo.AddUnit("KE240", "0206", kUnit2, "expander-0:0", "S2");
    c.sg2 = second.sg;
    c.topo.Finish();
    return c;
}

// Copies the bytes instead of casting the pointer, because an offset in the file need not be a
// multiple of 8. There is no bounds check here: the caller must have compared the file size with
// the offset first.
uint64_t Read64(const std::string& s, std::size_t off) {
    uint64_t v = 0;
    std::memcpy(&v, s.data() + off, sizeof(v));
    return v;
}

uint32_t Read32(const std::string& s, std::size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + off, sizeof(v));
    return v;
}

// Builds the trailer the library is expected to write, with the version left open so that a test
// can also make an outdated one. The explicit lengths of 8 keep the terminating zeros of the two
// marks out of the bytes.
std::string TrailerBytes(uint32_t version) {
    std::string t("CoRvAnTa", 8);
    const uint32_t words[] = {0, 624, version};
    t.append(reinterpret_cast<const char*>(words), sizeof(words));
    t.append("aTnAvRoC", 8);
    t.append(4, '\0');
    return t;
}

// Works for the structures chained through a `next` member, so nodes, HBA entries and expanders
// share it. A null list counts as 0; the chain must end in null, or the loop does not stop.
template <typename T>
int Count(const T* p) {
    int n = 0;
    for (; p != nullptr; p = p->next) ++n;
    return n;
}

class EncCache : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        testbed::Options o;
        // The hardware name decides the chassis label: the label test expects "NH620" for a disk
        // that sits on the appliance's own HBA.
        o.kernelFiles["vexo_hw_version"] = "NH620\n";
        tb_ = std::make_unique<testbed::Appliance>(std::move(o));
    }
    // Lays the topology out and runs the body under the SG_IO trap; `prepare` may inject faults.
    testbed::RunResult Run(sas::Topology& topo, const std::function<int()>& body,
                           const std::function<void(sas::Emulator&)>& prepare = {}) {
        // The order matters: the topology has to be on disk before the body looks at it, and the
        // faults have to be in the emulator before the first command arrives. The emulator is a
        // local that outlives RunBody(), so its listener stays served for the whole body.
        sas::LayOut(*tb_, topo);
        sas::Emulator emu(topo);
        if (prepare) prepare(emu);
        testbed::RunOptions ro;
        ro.seccompListener = emu.Listener();
        return tb_->RunBody(body, ro);
    }
    // Writes one line per unit, for example "/dev/sg1=3". The appliance's own enclosure gets no
    // line, which is why the tests expect number 0 for it.
    void Mapping(const Chain& c, int n1, int n2) {
        tb_->WriteFile(VEXO_ENC_ID_MAPPING, "/dev/" + c.sg1 + "=" + std::to_string(n1) + "\n/dev/" + c.sg2 + "=" +
                                                 std::to_string(n2) + "\n");
    }
    // Matches at one priority, LOG_ERR unless the caller names another; a warning or info message
    // must be asked for explicitly. CountLogs() below does not look at the priority.
    bool Logged(const std::string& text, int prio = LOG_ERR) { return bodycheck::HasLog(*tb_, kSource, text, prio); }
    // Counts log entries, not occurrences: an entry that holds the text twice still adds 1. The
    // text is matched as a substring, so "Count:1" would also match "Count:10".
    int CountLogs(const std::string& text) {
        int n = 0;
        for (const auto& l : tb_->Logs())
            if (l.text.find(text) != std::string::npos) ++n;
        return n;
    }
    std::unique_ptr<testbed::Appliance> tb_;
};

// A cache file shaped by another writer: the first enclosure has an odd count of disk identifiers,
// so its wide ports and expanders lie 4 bytes off a multiple of 8 in the file, and the second one
// keeps its record at a distance from its node that is not a multiple of 8. Read back, every
// record and part is aligned for its type and carries the file's values and numbers.
std::string FileEnclosure(std::size_t recordDistance, uint64_t unique, uint32_t diskID, int32_t number,
                          uint64_t next) {
    // The pointer members hold distances here, not addresses, and must not be followed. Zero
    // initialization matters too: a reference left at 0 stands for an absent part, and `next`
    // equal to 0 ends the list.
    VEXO_ENCLOSURE_LIST node{};
    node.enclosure = reinterpret_cast<VEXO_ENCLOSURE_INFO*>(recordDistance);
    node.next = reinterpret_cast<VEXO_ENCLOSURE_LIST*>(next);
    node.oneBlock = 1;
    VEXO_ENCLOSURE_INFO rec{};
    rec.encType = 8;
    rec.diskMax = 1;
    rec.widePortNumber = 1;
    rec.unique = unique;
    std::snprintf(rec.modelName, sizeof rec.modelName, "Corvanta-KE140");
    // Distances count from the start of the record. With one disk identifier of 4 bytes and one
    // wide port of 32, the parts lie at 224, 228 and 260; for a record at offset 24 that puts the
    // wide port at 252 and the expander at 284, both 4 past a multiple of 8.
    rec.diskIDs = reinterpret_cast<uint32_t*>(sizeof(VEXO_ENCLOSURE_INFO));
    rec.widePorts = reinterpret_cast<VEXO_WIDE_PORT*>(sizeof(VEXO_ENCLOSURE_INFO) + 4);
    rec.expanderInfoList = reinterpret_cast<VEXO_EXPANDER_INFO*>(sizeof(VEXO_ENCLOSURE_INFO) + 4 + 32);
    // Announces the 4-byte enclosure number that is appended after the last part.
    rec.numberFollows = 1;
    VEXO_WIDE_PORT port{};
    port.attachedSASAddress = unique + 1;
    VEXO_EXPANDER_INFO exp{};
    exp.isMaster = 1;
    exp.sasAddress = unique;
    std::snprintf(exp.devName, sizeof exp.devName, "sg1");
    std::string out(reinterpret_cast<const char*>(&node), sizeof node);
    // Fills the gap between node and record with zeros: nothing for a distance of 24, five bytes
    // for 29. A distance below the node size would cut the node off.
    out.resize(recordDistance, '\0');
    // From here on the parts must be appended in the order and sizes that the distances above
    // assume, since nothing else ties the two together.
    out.append(reinterpret_cast<const char*>(&rec), sizeof rec);
    out.append(reinterpret_cast<const char*>(&diskID), sizeof diskID);
    out.append(reinterpret_cast<const char*>(&port), sizeof port);
    out.append(reinterpret_cast<const char*>(&exp), sizeof exp);
    out.append(reinterpret_cast<const char*>(&number), sizeof number);
    return out;
}

// Reads the bytes as a cache file (written to a file of that name in the test folder); -2 when
// the file cannot be written.
int ReadFileForm(const std::string& name, const std::string& bytes, VEXO_ENCLOSURE_LIST** ppList) {
    const std::string path = ::testing::TempDir() + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return -2;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing flushes the buffered bytes. The library opens the file by its path, so it could see
    // a shortened file if this came after the call.
    std::fclose(f);
    // A short write gives -2 without calling the library. That keeps it apart from the library's
    // own -1, so a test that expects a refusal cannot pass because of a full disk. The file is
    // removed in either case.
    const int rc = written ? VEXOEnclosureListGetFromFile(ppList, path.c_str()) : -2;
    std::remove(path.c_str());
    return rc;
}

// A null pointer passes, as its address is 0; the callers learn about missing parts from the
// values they read, not from this check.
template <typename T>
bool Aligned(const T* p) {
    return reinterpret_cast<uintptr_t>(p) % alignof(T) == 0;
}

TEST(EncCacheFile, PartsOffAMultipleOfEightAreReadAligned) {
    // This copy serves for its length alone, which does not depend on `next`. With one identifier,
    // port and expander it comes to 24 + 224 + 4 + 32 + 192 + 4 = 480, the distance the first node
    // then carries to the second.
    const std::string first = FileEnclosure(kNode, kUnit1, 12, 3, 0);
    // A record 29 bytes from its node: the node begins at 480, the record at 509 and its disk
    // identifier at 733, so not even the 32-bit parts are aligned in the file.
    const std::string second = FileEnclosure(kNode + 5, kUnit2, 13, 4, 0);
    std::string file = FileEnclosure(kNode, kUnit1, 12, 3, first.size()) + second + TrailerBytes(2);
    VEXO_ENCLOSURE_LIST* raw = nullptr;
    ASSERT_EQ(ReadFileForm("enc_cache_odd_parts", file, &raw), 0);
    vexo::EnclosureList list(raw);
    // Per enclosure: aligned, unique, disk, wide port address, expander address and node, number.
    using Seen = std::tuple<bool, uint64_t, uint32_t, uint64_t, uint64_t, std::string, int>;
    std::vector<Seen> seen;
    // The bound of three keeps a list with a wrong or circular `next` from running on; a third
    // entry is enough to make the comparison below fail.
    for (const VEXO_ENCLOSURE_LIST* n = list.get(); n != nullptr && seen.size() < 3; n = n->next) {
        const VEXO_ENCLOSURE_INFO* e = n->enclosure;
        const bool aligned = Aligned(n) && Aligned(e) && Aligned(e->widePorts) && Aligned(e->expanderInfoList);
        int number = -1;
        // -1 marks an enclosure whose number could not be read and cannot be mistaken for the
        // expected 3 or 4.
        const bool numbered = VEXOEnclosureIdGet(e, &number) == 0;
        seen.emplace_back(aligned, e->unique, e->diskIDs[0], e->widePorts[0].attachedSASAddress,
                          e->expanderInfoList->sasAddress, e->expanderInfoList->devName, numbered ? number : -1);
    }
    EXPECT_EQ(seen, (std::vector<Seen>{{true, kUnit1, 12, kUnit1 + 1, kUnit1, "sg1", 3},
                                       {true, kUnit2, 13, kUnit2 + 1, kUnit2, "sg1", 4}}));
    VEXO_ENCLOSURE_INFO* holder = nullptr;
    // Disk 13 belongs to the second enclosure, so the search has to pass the first one and work on
    // the records after they were moved to aligned places.
    ASSERT_EQ(VEXOEnclosureGetByDiskID(list.get(), &holder, 13), 0);
    EXPECT_EQ(holder->unique, kUnit2);
}

// A cache identifier count whose bytes do not fit 32 bits (0x40000002 identifiers) makes an
// enclosure larger than the file: the file is refused, not read with a part past its end.
TEST(EncCacheFile, CacheCountBeyondTheFileIsRefused) {
    // Starts from a well-formed file with a single enclosure and changes the identifier count
    // together with the distances behind it, so that the rest of the layout still agrees with
    // itself.
    std::string file = FileEnclosure(kNode, kUnit1, 12, 3, 0);
    VEXO_ENCLOSURE_INFO rec{};
    std::memcpy(&rec, file.data() + kNode, sizeof rec);
    // Two identifiers' room in the file, which is what the count comes to in 32 bits.
    rec.cacheMax = 0x40000002U;
    // 0x40000002 identifiers of 4 bytes are 0x100000008 bytes, of which 32 bits keep 8. The
    // identifiers start after the single disk identifier, and the wide port and expander move back
    // by those 8 bytes.
    rec.cacheIDs = reinterpret_cast<int32_t*>(sizeof(VEXO_ENCLOSURE_INFO) + 4);
    rec.widePorts = reinterpret_cast<VEXO_WIDE_PORT*>(reinterpret_cast<uintptr_t>(rec.widePorts) + 8);
    rec.expanderInfoList =
        reinterpret_cast<VEXO_EXPANDER_INFO*>(reinterpret_cast<uintptr_t>(rec.expanderInfoList) + 8);
    std::memcpy(file.data() + kNode, &rec, sizeof rec);
    // Opens the 8-byte gap at 24 + 224 + 4 = 252, right behind the disk identifier, where the
    // moved distances expect it.
    file.insert(kNode + sizeof rec + 4, 8, '\0');
    file += TrailerBytes(2);
    VEXO_ENCLOSURE_LIST* raw = nullptr;
    EXPECT_EQ(ReadFileForm("enc_cache_cache_count", file, &raw), -1);
    // Takes over whatever came back before the check, so a list returned by mistake is released as
    // well.
    vexo::EnclosureList list(raw);
    EXPECT_EQ(list, nullptr);
}

// The cache file holds each enclosure at the offsets its sizes give, with distances for
// references, the numbers of the mapping and the trailer; read back it is the same list.
TEST_F(EncCache, FileFormRoundTripIsByteExact) {
    // Compares the file with a second, live enumeration of the same topology. The live list
    // supplies the counts from which each offset is computed, so no disk or port count is written
    // into the test.
    Chain c = ChainTopology();
    Mapping(c, 3, 4);
    auto r = Run(c.topo, [] {
        BODY_EQ(VEXOEnclosureListCacheUpdate(), 0);
        // After the update nothing readable may remain under the temporary name.
        BODY_CHECK(!testbed::ReadWholeFile(VEXO_ENC_LIST_CACHE_TMP).size());
        const std::string file = testbed::ReadWholeFile(VEXO_ENC_LIST_CACHE);
        VEXO_ENCLOSURE_LIST* raw = nullptr;
        // A start value other than 0 shows that the call really writes the status.
        uint32_t status = 7;
        BODY_EQ(VEXOEnclosureEnumByValidLink(&raw, &status), 0);
        vexo::EnclosureList live(raw);
        BODY_EQ(status, 0u);
        const int32_t numbers[] = {0, 3, 4};
        const uint64_t order[] = {kHba, kUnit1, kUnit2};
        // File offset of the current node. It moves to the end of each enclosure, so one wrong
        // size makes the comparisons that follow fail too.
        std::size_t at = 0;
        int index = 0;
        for (auto* n = live.get(); n != nullptr; n = n->next, ++index) {
            const VEXO_ENCLOSURE_INFO* e = n->enclosure;
            BODY_EQ(e->unique, order[index]);
            // Parts follow each other without padding: disk identifiers, cache identifiers, wide
            // ports, HBAs, expanders, number. For the first node the record starts at 24 and the
            // disk identifiers at 24 + 224 = 248. An absent part takes no room, and its offset
            // equals that of the next part.
            const std::size_t rec = at + kNode;
            const std::size_t disks = rec + kRecord;
            const std::size_t caches = disks + 4 * static_cast<std::size_t>(e->diskMax);
            const std::size_t ports = caches + 4 * e->cacheMax;
            const std::size_t hbas = ports + 32 * static_cast<std::size_t>(e->widePortNumber);
            const std::size_t exps = hbas + 96 * static_cast<std::size_t>(Count(e->HBAInfoList));
            const std::size_t number = exps + 192 * static_cast<std::size_t>(Count(e->expanderInfoList));
            const std::size_t end = number + 4;
            // Has to stand before the reads below, which do not check the size themselves. It asks
            // for room for the trailer as well.
            BODY_CHECK(file.size() >= end + kTrailerSize);
            // Node: distance to the record, to the next node, incomplete, one block.
            BODY_EQ(Read64(file, at), kNode);
            // The distance counts from this node, not from the start of the file, and is 0 at the
            // last node.
            BODY_EQ(Read64(file, at + 8), n->next != nullptr ? end - at : 0);
            BODY_EQ(Read32(file, at + 16), n->incomplete);
            BODY_EQ(Read32(file, at + 20), 1u);
            // Record: plain fields as they are, references as distances, the number flag set.
            BODY_EQ(std::memcmp(file.data() + rec, e, 112), 0);
            // The first reference sits at byte 112, right after the plain fields compared above.
            // References are checked by computed distance because the live record holds addresses
            // in the same places.
            BODY_EQ(Read64(file, rec + 112), disks - rec);
            BODY_EQ(Read32(file, rec + 120), e->cacheMax);
            BODY_EQ(Read64(file, rec + 128), e->cacheIDs != nullptr ? caches - rec : 0);
            BODY_EQ(Read64(file, rec + 136), e->HBAInfoList != nullptr ? hbas - rec : 0);
            BODY_EQ(Read64(file, rec + 144), e->expanderInfoList != nullptr ? exps - rec : 0);
            BODY_EQ(Read64(file, rec + 152), ports - rec);
            BODY_EQ(std::memcmp(file.data() + rec + 160, reinterpret_cast<const char*>(e) + 160, 16), 0);
            BODY_EQ(Read32(file, rec + 216), 1u);
            BODY_EQ(std::memcmp(file.data() + disks, e->diskIDs, 4 * static_cast<std::size_t>(e->diskMax)), 0);
            BODY_EQ(std::memcmp(file.data() + ports, e->widePorts, 32 * static_cast<std::size_t>(e->widePortNumber)),
                    0);
            std::size_t h = hbas;
            // The HBA entries lie back to back, 96 bytes each: 88 of plain data and an 8-byte
            // reference to the next. Of that reference the test checks whether it is set, which
            // must agree with the live chain.
            for (auto* hba = e->HBAInfoList; hba != nullptr; hba = hba->next, h += 96) {
                BODY_EQ(std::memcmp(file.data() + h, hba, 88), 0);
                BODY_EQ(Read64(file, h + 88) != 0, hba->next != nullptr);
            }
            std::size_t x = exps;
            // Same scheme as the HBAs with 184 plain bytes and the reference at 184, 192 together.
            for (auto* exp = e->expanderInfoList; exp != nullptr; exp = exp->next, x += 192) {
                BODY_EQ(std::memcmp(file.data() + x, exp, 184), 0);
                BODY_EQ(Read64(file, x + 184) != 0, exp->next != nullptr);
            }
            BODY_EQ(static_cast<int32_t>(Read32(file, number)), numbers[index]);
            at = end;
        }
        BODY_EQ(index, 3);
        // Together with the loop this shows that nothing but the trailer follows the last
        // enclosure.
        BODY_EQ(file.size(), at + kTrailerSize);
        BODY_EQ(file.substr(at), TrailerBytes(2));

        // Read back: one block whose records carry the same contents and numbers.
        VEXO_ENCLOSURE_LIST* readRaw = nullptr;
        BODY_EQ(VEXOEnclosureListCacheGet(&readRaw), 0);
        vexo::EnclosureList read(readRaw);
        // Walks the live list in step with the one read back. The null check at the top of the
        // loop must precede the first use of `l`; the final index of 3 then proves both walks
        // covered the same nodes.
        auto* l = live.get();
        index = 0;
        for (auto* n = read.get(); n != nullptr; n = n->next, l = l->next, ++index) {
            BODY_CHECK(l != nullptr);
            BODY_EQ(n->oneBlock, 1u);
            const VEXO_ENCLOSURE_INFO* e = n->enclosure;
            BODY_EQ(e->unique, l->enclosure->unique);
            BODY_EQ(std::string(e->modelName), std::string(l->enclosure->modelName));
            BODY_EQ(std::memcmp(e->diskIDs, l->enclosure->diskIDs, 4 * static_cast<std::size_t>(e->diskMax)), 0);
            BODY_EQ(Count(e->HBAInfoList), Count(l->enclosure->HBAInfoList));
            BODY_EQ(Count(e->expanderInfoList), Count(l->enclosure->expanderInfoList));
            // The appliance's own enclosure may come without expanders. The live side needs no
            // check of its own, since the counts were found equal just above.
            if (e->expanderInfoList != nullptr)
                BODY_EQ(std::string(e->expanderInfoList->devName), std::string(l->enclosure->expanderInfoList->devName));
            int id = -1;
            BODY_EQ(VEXOEnclosureIdGet(e, &id), 0);
            BODY_EQ(id, numbers[index]);
        }
        BODY_EQ(index, 3);
        VEXO_ENCLOSURE_INFO* holder = nullptr;
        BODY_EQ(VEXOEnclosureGetByDiskID(read.get(), &holder, 12), 0);
        BODY_EQ(holder->unique, kUnit1);
        // An identifier that no enclosure holds gives -1, and so does 0.
        BODY_EQ(VEXOEnclosureGetByDiskID(read.get(), &holder, 13), -1);
        BODY_EQ(VEXOEnclosureGetByDiskID(read.get(), &holder, 0), -1);
        char model[64];
        // `holder` still comes from the successful search for disk 12: the two failed searches
        // must leave it alone for this call to see the KE140.
        BODY_EQ(VEXOEnclosureModelGet(holder, model, sizeof(model)), 0);
        BODY_EQ(std::string(model), "Corvanta-KE140");

        // A distance that leads out of the file is refused.
        std::string damaged = file;
        // Overwrites the first 8 bytes, the distance from the first node to its record, with
        // 1048576, far past the end. The trailer stays valid, so the refusal has to come from the
        // distance itself.
        const uint64_t far = 1U << 20;
        damaged.replace(0, 8, reinterpret_cast<const char*>(&far), 8);
        BODY_CHECK(testbed::WriteWholeFile("/run/vexosas/damaged", damaged));
        VEXO_ENCLOSURE_LIST* bad = nullptr;
        BODY_EQ(VEXOEnclosureListGetFromFile(&bad, "/run/vexosas/damaged"), -1);
        // A refused file must leave the caller's pointer null, with nothing to release.
        BODY_CHECK(bad == nullptr);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
    EXPECT_TRUE(Logged("VEXOSAS: failed to transfer list info from read buffer"));
}

// An outdated trailer is no error for the caller: the get call still returns 0, but with a freshly
// enumerated list.
TEST_F(EncCache, TrailerOfAnOlderVersionIsIgnoredForALiveList) {
    Chain c = ChainTopology();
    Mapping(c, 3, 4);
    auto r = Run(c.topo, [] {
        BODY_EQ(VEXOEnclosureListCacheUpdate(), 0);
        std::string file = testbed::ReadWholeFile(VEXO_ENC_LIST_CACHE);
        BODY_CHECK(file.size() > kTrailerSize);
        // Swaps the last 32 bytes for a trailer that differs in the version word alone, so the
        // enclosures in front of it remain readable.
        file.replace(file.size() - kTrailerSize, kTrailerSize, TrailerBytes(1));
        BODY_CHECK(testbed::WriteWholeFile(VEXO_ENC_LIST_CACHE, file));
        VEXO_ENCLOSURE_LIST* raw = nullptr;
        BODY_EQ(VEXOEnclosureListCacheGet(&raw), 0);
        vexo::EnclosureList list(raw);
        BODY_CHECK(list != nullptr);
        // Tells the two sources apart: a list read from the file has both flags at 1, as the round
        // trip and the mapping tests show, while an enumerated one has them at 0.
        BODY_EQ(list->oneBlock, 0u);
        BODY_EQ(list->enclosure->numberFollows, 0u);
        BODY_EQ(list->enclosure->unique, kHba);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("VEXOSAS: Cache header is not the newest version, not using cache.", LOG_WARNING))
        << bodycheck::AllLogs(*tb_);
}

TEST_F(EncCache, EnclosureWithoutMappingKeySerializesWithNumberZero) {
    Chain c = ChainTopology();
    // The first unit gets no key, so the expected numbers are 0 for the appliance, 0 for that unit
    // and 4 for the second.
    tb_->WriteFile(VEXO_ENC_ID_MAPPING, "/dev/" + c.sg2 + "=4\n");
    auto r = Run(c.topo, [] {
        BODY_EQ(VEXOEnclosureListCacheUpdate(), 0);
        VEXO_ENCLOSURE_LIST* raw = nullptr;
        BODY_EQ(VEXOEnclosureListCacheGet(&raw), 0);
        vexo::EnclosureList list(raw);
        const int32_t expected[] = {0, 0, 4};
        int index = 0;
        for (auto* n = list.get(); n != nullptr; n = n->next, ++index) {
            // The flag stays set for an unknown number: 0 is stored as a value and the number
            // field is not left out, which would shift the layout of the file.
            BODY_EQ(n->enclosure->numberFollows, 1u);
            int id = -1;
            BODY_EQ(VEXOEnclosureIdGet(n->enclosure, &id), 0);
            BODY_EQ(id, expected[index]);
        }
        BODY_EQ(index, 3);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("VEXOSAS: Failed to get enclosure id, it may not be assigned yet 5000c50000000100",
                       LOG_WARNING))
        << bodycheck::AllLogs(*tb_);
    // The mapped unit must not be reported, so the warning is tied to the missing key and not to
    // every unit.
    EXPECT_EQ(CountLogs("it may not be assigned yet 5000c50000000200"), 0);
}

TEST_F(EncCache, IncompleteEnumerationIsTriedTenTimesThenUsed) {
    Chain c = ChainTopology();
    auto r = Run(
        c.topo,
        [] {
            // Keeps the waits between the tries short. The message goes on naming 500ms whatever
            // pause is set, so the texts below do not change with it.
            VEXOEnclosureEnumRetryPauseSet(1);
            void* raw = nullptr;
            const int size = VEXOEnclosureSerializedListGet(&raw);
            // The serialized list is one allocation and goes back with free(), unlike an
            // enumerated list, which is handed to vexo::EnclosureList.
            std::unique_ptr<void, decltype(&std::free)> block(raw, std::free);
            BODY_CHECK(size > 0);
            // Running out of tries still returns a usable block; the flag in the node is how a
            // reader learns that parts may be missing.
            BODY_EQ(static_cast<VEXO_ENCLOSURE_LIST*>(raw)->incomplete, 1u);
            return 0;
        },
        [](sas::Emulator& emu) { emu.InjectSmp("expander-0:1", sas::SmpFault::kTransportError, 1000); });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // Ten tries have nine pauses between them, hence messages for 1 to 9 and none for 10.
    for (int i = 1; i <= 9; ++i)
        EXPECT_TRUE(Logged("Enclosure list not ready yet. Retry after 500ms. Count:" + std::to_string(i)));
    EXPECT_EQ(CountLogs("Enclosure list not ready yet. Retry after 500ms. Count:10"), 0);
    EXPECT_EQ(CountLogs("Enclosure list not ready yet. Retry after 500ms. Count:"), 9);
    // One failed phy read of the second unit per enumeration.
    int enumerations = 0;
    for (const auto& l : tb_->Logs())
        if (l.text.find("VEXOSMPExpanderPhyEnum() failed. ExpanderAddress:5000c50000000200") != std::string::npos)
            ++enumerations;
    EXPECT_EQ(enumerations, 10) << bodycheck::AllLogs(*tb_);
    EXPECT_TRUE(Logged("Enclosure enumernation retry up to limit. Be aware of incompelete information."));
}

TEST_F(EncCache, ListBeyondTheLargestBlockIsNotSerialized) {
    // One unit with fifty secondary expanders needs more than 10240 bytes.
    sas::Topology topo;
    topo.hbas.push_back({0, kHba, kInternalBoard});
    topo.AddUnit("KE140", "0205", kUnit1, "host0", "S1");
    // With the unit's own expander this makes 51, and 51 * 192 = 9792 bytes for the expanders
    // alone. Two nodes with their records add 2 * 248 = 496, which already gives 10288, above the
    // limit of 10240. Each expander needs its own address and name.
    for (int i = 0; i < 50; ++i) {
        auto& edge = topo.AddSecondary("expander-0:0", "L", "0100", 0x5000c50000001000ULL + static_cast<uint64_t>(i),
                                       "X" + std::to_string(i));
        edge.vendor = "MXQ9 Edge";  // model name "MXQ9 Edge-L"
    }
    topo.Finish();
    auto r = Run(topo, [] {
        VEXOEnclosureEnumRetryPauseSet(1);
        void* raw = nullptr;
        BODY_EQ(VEXOEnclosureSerializedListGet(&raw), -1);
        BODY_CHECK(raw == nullptr);
        // The same list fits a larger block.
        VEXO_ENCLOSURE_LIST* list = nullptr;
        BODY_EQ(VEXOEnclosureEnumByValidLink(&list, nullptr), 0);
        vexo::EnclosureList owner(list);
        // The head of the list is the appliance's own enclosure, so the unit with the expanders is
        // the second node.
        BODY_EQ(Count(list->next->enclosure->expanderInfoList), 51);
        std::vector<unsigned char> big(20480);
        const int used = VEXOEnclosureListSerialize(list, big.data(), static_cast<int>(big.size()));
        BODY_CHECK(used > 10240);
        // The returned size is exact: a block one byte smaller is refused, and the refusal sets
        // the error slot checked next.
        BODY_EQ(VEXOEnclosureListSerialize(list, big.data(), used - 1), -1);
        BODY_EQ(VLIBCErrGet(), 0x0100u);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // The message belongs to the growing loop of the serialized-list call. The direct calls above
    // fail or succeed without it, so it appears once.
    EXPECT_EQ(CountLogs("serialize too many times, exceed our default limit 10, "), 1) << bodycheck::AllLogs(*tb_);
}

// ---------------------------------------------------------------------------------------------
// Location labels.

TEST_F(EncCache, LabelsOfDisksBehindUnitsAndOnTheChassis) {
    Chain c = ChainTopology();
    // A disk on host 0 itself, behind no unit, to be labelled with the appliance's name.
    sas::DiskSpec own;
    own.name = "sas3";
    own.model = "HDD";
    own.host = 0;
    c.topo.disks.push_back(own);
    Mapping(c, 3, 4);
    auto r = Run(c.topo, [] {
        char label[64] = {};
        // With a last argument of 1 the label carries a number and depends on the mapping; with 0
        // it is the model alone. The device is accepted with or without "/dev/", and a disk on the
        // chassis gets no number even when one is asked for.
        BODY_EQ(VEXOEnclosureModelGetByDev("/dev/sas12", label, sizeof(label), 1), 0);
        BODY_EQ(std::string(label), "KE140-3");
        BODY_EQ(VEXOEnclosureModelGetByDev("sas12", label, sizeof(label), 0), 0);
        BODY_EQ(std::string(label), "KE140");
        BODY_EQ(VEXOEnclosureModelGetByDev("/dev/sas3", label, sizeof(label), 1), 0);
        BODY_EQ(std::string(label), "NH620");
        // Starts outside the two valid answers 0 and 1, so an answer that was never written would
        // be noticed.
        int internal = -1;
        BODY_EQ(VEXOEnclosureIsInternalByDev("/dev/sas12", &internal), 0);
        BODY_EQ(internal, 0);
        BODY_EQ(VEXOEnclosureIsInternalByDev("/dev/sas3", &internal), 0);
        BODY_EQ(internal, 1);
        // "KE140-3" needs 8 bytes with its terminator. Four are too few, and the call fails
        // instead of returning a shortened label.
        char tiny[4];
        BODY_EQ(VEXOEnclosureModelGetByDev("/dev/sas12", tiny, sizeof(tiny), 1), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
}

TEST_F(EncCache, MissingMappingKeyIsAskedThirtyOneTimes) {
    Chain c = ChainTopology();
    // Maps the second unit but not the first, which holds sas12. A numbered label cannot fall back
    // to 0 as the cache file does, so the call fails once its retries are used up.
    tb_->WriteFile(VEXO_ENC_ID_MAPPING, "/dev/" + c.sg2 + "=4\n");
    auto r = Run(c.topo, [] {
        VEXOEnclosureIdRetryPauseSet(1);
        char label[64] = {};
        BODY_EQ(VEXOEnclosureModelGetByDev("/dev/sas12", label, sizeof(label), 1), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("Get enclosure ID(/dev/" + c.sg1 + ") failed exceed max times")) << bodycheck::AllLogs(*tb_);
}

TEST_F(EncCache, VanishedDiskIsFoundInTheSnapshot) {
    Chain c = ChainTopology();
    Mapping(c, 3, 4);
    // Does the steps of Run() by hand, because the second body has to work without an emulator and
    // on a system from which the disk was removed after the layout.
    sas::LayOut(*tb_, c.topo);
    {
        // The inner scope ends the emulator before the second body runs, so the answers there have
        // to come from stored data.
        sas::Emulator emu(c.topo);
        testbed::RunOptions ro;
        ro.seccompListener = emu.Listener();
        auto r = tb_->RunBody([] { return VEXOEnclosureListCacheUpdate() == 0 ? 0 : 1; }, ro);
        ASSERT_EQ(r.exitCode(), 0) << r.err;
    }
    // The snapshot has the same form as the cache file, so a plain copy of the bytes serves as
    // one.
    tb_->WriteFile(VEXO_ENC_LIST_SNAPSHOT, tb_->ReadFile(VEXO_ENC_LIST_CACHE));
    // Removing the sysfs entry is what makes the disk count as gone. The logs are cleared next so
    // that the counts below cover the second body alone.
    tb_->Remove("/sys/block/sas12");
    tb_->ClearLogs();
    auto r = tb_->RunBody([] {
        char label[64] = {};
        BODY_EQ(VEXOEnclosureModelGetByDev("/dev/sas12", label, sizeof(label), 1), 0);
        BODY_EQ(std::string(label), "KE140-3");
        int internal = -1;
        BODY_EQ(VEXOEnclosureIsInternalByDev("sas12", &internal), 0);
        BODY_EQ(internal, 0);
        // sas40 is neither in the system nor in the snapshot: the search falls through both and
        // leaves the one miss counted below.
        BODY_EQ(VEXOEnclosureModelGetByDev("/dev/sas40", label, sizeof(label), 1), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
    EXPECT_TRUE(Logged("Device not exist, try snap shot :/dev/sas12", LOG_INFO));
    int misses = 0;
    for (const auto& l : tb_->Logs())
        if (l.text.find("failed to find enclosure by disk id, even in snap shot :40[") != std::string::npos) ++misses;
    EXPECT_EQ(misses, 1) << bodycheck::AllLogs(*tb_);
}

// A hand-made list: node of an enclosure of that type and identity.
VEXO_ENCLOSURE_LIST* NodeOf(uint32_t type, uint64_t unique) {
    // Uses the library's own init calls, so that the list can later be released by
    // vexo::EnclosureList. A failure aborts, since a half-built node would make the sort test
    // meaningless.
    VEXO_ENCLOSURE_LIST* node = nullptr;
    VEXO_ENCLOSURE_INFO* enc = nullptr;
    if (VEXOEnclosureListInit(&node) != 0 || VEXOEnclosureInfoInit(&enc, type) != 0) std::abort();
    enc->unique = unique;
    node->enclosure = enc;
    return node;
}

// Cables the down-link port `port` of `from` to the up-link of `to`.
void Cable(VEXO_ENCLOSURE_LIST* from, int port, const VEXO_ENCLOSURE_LIST* to) {
    // Fills in the sending side alone: the peer is recognized by its address, and its own up-link
    // port stays as initialized. `port` must exist for the type of `from`, as the index is not
    // checked.
    VEXO_WIDE_PORT& w = from->enclosure->widePorts[port];
    w.portRole = VEXO_PORT_ROLE_DOWNLINK;
    w.remotePortRole = VEXO_PORT_ROLE_UPLINK;
    w.attachedSASAddress = to->enclosure->unique;
    w.targetPhyUsage = 1;
}

TEST_F(EncCache, SortPutsTheListInCableOrderFromTheHead) {
    auto r = tb_->RunBody([] {
        // Listed as: second unit, a loose unit, head, first unit.
        VEXO_ENCLOSURE_LIST* second = NodeOf(9, kUnit2);
        // No cable leads to this one. It must keep its place in the list but move behind the
        // enclosures that are reached.
        VEXO_ENCLOSURE_LIST* loose = NodeOf(9, 0x5000c50000000900ULL);
        VEXO_ENCLOSURE_LIST* head = NodeOf(16, kHba);
        VEXO_ENCLOSURE_LIST* first = NodeOf(9, kUnit1);
        second->next = loose;
        loose->next = head;
        head->next = first;
        Cable(head, 0, first);
        Cable(first, 1, second);
        // The sort replaces this pointer, here by `head`. Ownership is therefore taken after the
        // call; an owner made before it would hold `second`, by then a node in the middle.
        VEXO_ENCLOSURE_LIST* list = second;
        uint32_t status = 9;
        BODY_EQ(VEXOEnclosureListSort(&list, &status), 0);
        vexo::EnclosureList owner(list);
        std::vector<uint64_t> order;
        for (auto* n = list; n != nullptr; n = n->next) order.push_back(n->enclosure->unique);
        BODY_CHECK((order == std::vector<uint64_t>{kHba, kUnit1, kUnit2, 0x5000c50000000900ULL}));
        BODY_EQ(status, 1u);  // one enclosure the cables do not reach

        // Only units, none cabled to an HBA: no head.
        VEXO_ENCLOSURE_LIST* alone = NodeOf(9, kUnit1);
        vexo::EnclosureList aloneOwner(alone);
        VEXO_ENCLOSURE_LIST* headless = alone;
        BODY_EQ(VEXOEnclosureListSort(&headless, &status), -1);
        // A failed sort leaves the caller's pointer as it was, so `aloneOwner` still owns the
        // right node.
        BODY_CHECK(headless == alone);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
    EXPECT_TRUE(Logged("Can not find enclosure list's head"));
}

TEST_F(EncCache, HeadOfAnUnknownTypeCannotBeSorted) {
    // A unit straight on a plain HBA is the head; its type has no sort.
    sas::Topology topo;
    // This board is not the internal one, so the appliance contributes no enclosure of its own and
    // the unit ends up first in the list.
    topo.hbas.push_back({6, kHba, "SAS9300-8e"});
    topo.AddUnit("KE140", "0205", kUnit1, "host6", "S1");
    topo.Finish();
    auto r = Run(topo, [] {
        VEXO_ENCLOSURE_LIST* list = nullptr;
        // The status pointer may be null. When the sort fails, the whole enumeration fails and
        // hands out no list.
        BODY_EQ(VEXOEnclosureEnumByValidLink(&list, nullptr), -1);
        BODY_CHECK(list == nullptr);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("Unknown model id as head 9")) << bodycheck::AllLogs(*tb_);
    EXPECT_TRUE(Logged("Fail to VEXOEnclosureListSort()"));
}


TEST_F(EncCache, DiskOnAPlainHbaHasNoEnclosureType) {
    sas::Topology topo;
    topo.hbas.push_back({6, kHba, "SAS9300-8e"});
    sas::DiskSpec disk;
    disk.name = "sas5";
    disk.model = "HDD";
    // Must match the number of the HBA above; the disk then hangs on it directly, with no unit in
    // between.
    disk.host = 6;
    topo.disks.push_back(disk);
    topo.Finish();
    auto r = Run(topo, [] {
        char label[64] = {};
        BODY_EQ(VEXOEnclosureModelGetByDev("/dev/sas5", label, sizeof(label), 1), -1);
        int internal = -1;
        BODY_EQ(VEXOEnclosureIsInternalByDev("/dev/sas5", &internal), -1);
        BODY_EQ(VEXOEnclosureModelGetByDev("/dev/sas6", label, sizeof(label), 1), -1);  // no disk, no snapshot
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    // One message for each of the two calls on sas5. The call on sas6 does not get that far: it
    // looks for the snapshot and ends at the missing file.
    EXPECT_EQ(CountLogs("Unknown enclosure model ID"), 2) << bodycheck::AllLogs(*tb_);
    EXPECT_TRUE(Logged("Failed to stat /run/vexosas/.encSnapShot"));
}


TEST_F(EncCache, MultipathApplianceKeepsACopyOfTheCache) {
    // The setting is in place before the body runs, as the update has to find it to write the
    // second file.
    tb_->WriteFile("/etc.defaults/vexoinfo.conf", "support_multipath=\"yes\"\n");
    tb_->MkdirP("/var/lib");
    Chain c = ChainTopology();
    Mapping(c, 3, 4);
    auto r = Run(c.topo, [] {
        BODY_EQ(VEXOEnclosureListCacheUpdate(), 0);
        const std::string cache = testbed::ReadWholeFile(VEXO_ENC_LIST_CACHE);
        // Guards the comparison that follows: two missing files would both read as empty and pass
        // as equal.
        BODY_CHECK(cache.size() > kTrailerSize);
        BODY_EQ(testbed::ReadWholeFile(VEXO_ENC_LIST_CACHE_COPY), cache);
        BODY_CHECK(cache.ends_with(TrailerBytes(2)));
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
}

}  // namespace enc_cache_test
}  // namespace
