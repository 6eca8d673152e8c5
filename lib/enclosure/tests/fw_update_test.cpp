// Expansion-unit firmware auto-update over emulated units: which units need an update, what every
// expander of such a unit receives, the personalised configuration image, and what the record and
// the fail list keep about each attempt.
#include "enclosure/fw_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../../core/tests/body_check.h"
#include "config_image.h"
#include "core/kvfile.h"
#include "enclosure/fw_record.h"
#include "testbed/appliance.h"
#include "testbed/sas.h"

namespace {

using testbed::sas::Emulator;
using testbed::sas::SesFault;
using testbed::sas::SesWrite;
using testbed::sas::SmpFault;
using testbed::sas::Topology;
using namespace fwtest;

constexpr const char* kSource = "enclosure_firmware_update";
constexpr const char* kImageDir = "/tmp/vexo_sas_exp_fw";
constexpr const char* kSettings = "/etc.defaults/vexoinfo.conf";
constexpr uint64_t kTarget = 0x206;

// Units on host 6; the first one hangs on the HBA, the others each behind the one before.
constexpr uint64_t kUnitA = 0x5001438001a2b300ULL;
constexpr uint64_t kUnitB = 0x5001438001a2c400ULL;
constexpr uint64_t kUnitC = 0x5001438001a2d500ULL;
constexpr uint64_t kSecondary = 0x5001438001a2e600ULL;
constexpr const char* kSerialA = "SNA0000000001";
constexpr const char* kSerialB = "SNB0000000002";
constexpr const char* kSerialS = "SNS0000000003";

// The downloads the unit accepted; every command sent the whole image at once in the deferred
// download mode.
std::vector<Download> Downloads(const std::vector<SesWrite>& writes) {
    for (const auto& w : writes) {
        EXPECT_EQ(w.mode, 0x0E);
        EXPECT_EQ(w.offset, 0u);
        EXPECT_EQ(w.length, w.data.size());
    }
    return Accepted(writes);
}

struct Record {
    int times = 0, total = 0;
    uint64_t target = 0;
};

class FirmwareUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        tb_ = std::make_unique<testbed::Appliance>();
        tb_->WriteFile(kSettings, "unique=\"vexo_x86_tb\"\nsas_enclosure_max=\"4\"\n");
        tb_->MkdirP("/usr/vexo/etc");
        tb_->InstallStandin("sg_vpd", VEXO_SG_VPD);
        Images("KE140", "0206");
        Images("KE240", "0206");
    }

    // The release's images of one product.
    void Images(const std::string& product, const std::string& version) {
        const std::string dir = std::string(kImageDir) + "/" + product;
        tb_->WriteFile(dir + "/" + VEXO_SAS_FW_IMAGE, Firmware(version));
        tb_->WriteFile(dir + "/" + VEXO_SAS_CONFIG_IMAGE, ConfigTemplate());
    }
    static std::string Firmware(const std::string& version) {
        return testbed::sas::MakeFirmwareImage(version, 6000);
    }

    // Lays the units out in the appliance, with a fresh emulator of them.
    void Lay(Topology topo) {
        emu_.reset();
        testbed::sas::LayOut(*tb_, topo);
        emu_ = std::make_unique<Emulator>(std::move(topo));
    }
    // Runs the body under the SG_IO trap of the emulator.
    testbed::RunResult Body(const std::function<int()>& body) {
        testbed::RunOptions ro;
        ro.seccompListener = emu_->Listener();
        ro.timeout = std::chrono::milliseconds(30000);
        return tb_->RunBody(body, ro);
    }
    testbed::RunResult Run(Topology topo, const std::function<int()>& body) {
        Lay(std::move(topo));
        return Body(body);
    }
    // Runs the whole update and expects it to return `expect`.
    void UpdateAll(Topology topo, int expect = 0) {
        const testbed::RunResult r = Run(std::move(topo), [expect] {
            BODY_EQ(VEXOEnclosureFirmwareAutoUpdateAll(kImageDir), expect);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*tb_);
    }

    bool Logged(std::string_view text) { return bodycheck::HasLog(*tb_, kSource, text, LOG_ERR); }
    int SourceLines() {
        int n = 0;
        for (const auto& l : tb_->Logs()) n += l.text.starts_with(std::string(kSource) + ":");
        return n;
    }
    std::string Logs() { return bodycheck::AllLogs(*tb_); }

    Record RecordOf(uint64_t unique) {
        const std::string file = tb_->HostPath(VEXO_ENC_FW_UPDATE_RECORD);
        const std::string name = Hex(unique);
        const auto value = [&](const char* key) -> std::string {
            char v[64] = {};
            return VLIBCFileGetSectionValue(file.c_str(), name.c_str(), key, v, sizeof v) == 0 ? v
                                                                                               : "";
        };
        Record rec;
        rec.times = std::atoi(value("update_times").c_str());
        rec.total = std::atoi(value("update_times_total").c_str());
        rec.target = std::strtoull(value("update_target_version").c_str(), nullptr, 16);
        return rec;
    }
    // The fail list's node of the unit (recordState -1 when there is none).
    ENC_FW_UPDATE_INFO FailNode(uint64_t unique) {
        ENC_FW_UPDATE_INFO n{};
        n.recordState = ENC_FW_RECORD_NOT_SET;
        const std::string file = tb_->HostPath(VEXO_ENC_FW_UPDATE_FAIL_LIST);
        vexo::EncFWInfoList one(VEXOEncFWInfoFromSection(Hex(unique).c_str(), file.c_str()));
        if (one) n = *one;
        n.next = nullptr;
        return n;
    }

    // The section names of the fail list in file order; "<no file>" when it does not exist.
    std::vector<std::string> FailSections() {
        if (!tb_->Exists(VEXO_ENC_FW_UPDATE_FAIL_LIST)) return {"<no file>"};
        vexo::SzList names(VLIBCSzListAlloc(16));
        const std::string file = tb_->HostPath(VEXO_ENC_FW_UPDATE_FAIL_LIST);
        if (!names || VLIBCFileEnumSection(file.c_str(), names.addr()) < 0) return {"<unreadable>"};
        std::vector<std::string> out;
        for (int i = 0; i < names->nItem; ++i) out.emplace_back(names->pszItem[i]);
        return out;
    }

    std::unique_ptr<testbed::Appliance> tb_;
    std::unique_ptr<Emulator> emu_;
};

Topology OneUnit(const char* rev = "0205") {
    Topology t;
    t.AddUnit("KE140", rev, kUnitA, "host6", kSerialA);
    return t;
}

// A secondary expander of a model that has a specification (without a target of its own): its
// model name is the vendor and product "MXQ9 Edge" "L", so its images sit in the sub-directory
// named by that name without its first 9 characters.
constexpr const char* kEdgeProduct = "-L";
void AddEdgeSecondary(Topology& t) {
    testbed::sas::Expander& e = t.AddSecondary("expander-6:0", "L", "0100", kSecondary, kSerialS);
    e.vendor = "MXQ9 Edge";
}

// ---- Need-update list ------------------------------------------------------------------------

struct ListNode {
    int encID;
    std::string model;
    uint64_t unique;
    uint64_t fwTarVer;
    int recordState;
    bool operator==(const ListNode&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ListNode& n) {
    return os << "{" << n.encID << " " << n.model << " " << Hex(n.unique) << " " << Hex(n.fwTarVer)
              << " " << n.recordState << "}";
}

// Prints the need-update list as one line per node.
int PrintNeedList() {
    ENC_FW_UPDATE_INFO* raw = reinterpret_cast<ENC_FW_UPDATE_INFO*>(0x1);
    const int rc = VEXOEnclosureFirmwareNeedUpdateListGet(&raw);
    std::printf("rc=%d\n", rc);
    if (rc != 0) return 0;
    vexo::EncFWInfoList list(raw);
    for (const auto* p = list.get(); p != nullptr; p = p->next)
        std::printf("%d %s %" PRIx64 " %" PRIx64 " %d\n", p->encID, p->modelName, p->unique,
                    p->fwTarVer, p->recordState);
    return 0;
}

std::vector<ListNode> ParseNeedList(const std::string& out, int* pRc) {
    std::vector<ListNode> nodes;
    std::istringstream in(out);
    std::string line;
    *pRc = -2;
    if (std::getline(in, line)) std::sscanf(line.c_str(), "rc=%d", pRc);
    while (std::getline(in, line)) {
        ListNode n{};
        char model[64] = {};
        unsigned long long u = 0, t = 0;
        if (std::sscanf(line.c_str(), "%d %63s %llx %llx %d", &n.encID, model, &u, &t,
                        &n.recordState) != 5)
            continue;
        n.model = model;
        n.unique = u;
        n.fwTarVer = t;
        nodes.push_back(n);
    }
    return nodes;
}

struct LimitCase {
    const char* settings;  // model settings besides unique
    int rc;
    std::vector<ListNode> nodes;
};

TEST_F(FirmwareUpdate, NeedUpdateListFollowsTheCableWithinTheLimit) {
    const std::vector<LimitCase> cases = {
        // No limit at all, or none left: the list cannot be built, and nothing says why.
        {"", -1, {}},
        {"sas_enclosure_max=\"0\"\n", -1, {}},
        {"sas_enclosure_max=\"-2\"\n", -1, {}},
        // A limit of 1 examines the first two enclosures of the walk.
        {"sas_enclosure_max=\"1\"\n",
         0,
         {{0, "KE140", kUnitA, kTarget, 0}, {1, "KE240", kUnitB, kTarget, 1}}},
        {"sas_enclosure_max=\"4\"\n",
         0,
         {{0, "KE140", kUnitA, kTarget, 0},
          {1, "KE240", kUnitB, kTarget, 1},
          {2, "KE140", kUnitC, kTarget, 0}}},
    };
    Topology t;
    t.AddUnit("KE140", "0205", kUnitA, "host6", kSerialA);
    t.AddUnit("KE240", "0200", kUnitB, "expander-6:0", kSerialB);
    t.AddUnit("KE140", "0001", kUnitC, "expander-6:1", "SNC0000000004");
    // An earlier attempt at the same target for B, and at another target for C.
    tb_->WriteFile(VEXO_ENC_FW_UPDATE_RECORD,
                   "[" + Hex(kUnitB) +
                       "]\nupdate_times=3\nupdate_times_total=3\nupdate_target_version=206\n[" +
                       Hex(kUnitC) +
                       "]\nupdate_times=1\nupdate_times_total=9\nupdate_target_version=205\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        tb_->WriteFile(kSettings, std::string("unique=\"vexo_x86_tb\"\n") + c.settings);
        tb_->ClearLogs();
        const testbed::RunResult r = Run(t, PrintNeedList);
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        int rc = 0;
        EXPECT_EQ(ParseNeedList(r.out, &rc), c.nodes) << r.out << Logs();
        EXPECT_EQ(rc, c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(SourceLines(), 0) << Logs();
            EXPECT_EQ(emu_->SmpRequests(), 0) << "no enumeration";
        }
    }
    EXPECT_TRUE(emu_->Writes().empty());
}

struct DecisionCase {
    const char* name;
    const char* product;
    const char* rev;
    bool listed;
};

TEST_F(FirmwareUpdate, UpToDateDecision) {
    const std::vector<DecisionCase> cases = {
        {"at the target", "KE140", "0206", false},
        {"older", "KE140", "0205", true},
        {"newer than the target is downgraded", "KE240", "0300", true},
        {"model without a target, old", "KE120", "0001", false},
        {"model without a target, any", "KE145", "0999", false},
        {"product_rev with trailing blanks", "KE140", "0206  ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Topology t;
        t.AddUnit(c.product, c.rev, kUnitA, "host6", kSerialA);
        tb_->Remove(VEXO_ENC_FW_UPDATE_RECORD);  // no earlier attempt
        // The list, then the update: a listed unit gets the target firmware, also when it runs a
        // newer one.
        const testbed::RunResult r = Run(t, [] {
            PrintNeedList();
            BODY_EQ(VEXOEnclosureFirmwareAutoUpdateAll(kImageDir), 0);
            return 0;
        });
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        int rc = 0;
        const auto nodes = ParseNeedList(r.out, &rc);
        EXPECT_EQ(rc, 0) << Logs();
        EXPECT_EQ(nodes.size(), c.listed ? 1u : 0u) << r.out;
        if (c.listed && !nodes.empty()) {
            EXPECT_EQ(nodes[0], (ListNode{0, c.product, kUnitA, kTarget, 0}));
        }
        const auto downloads = Downloads(emu_->Writes());
        EXPECT_EQ(downloads.size(), c.listed ? 2u : 0u);
        if (!downloads.empty()) {
            EXPECT_EQ(downloads[0], (Download{"expander-6:0", 0, Firmware("0206")}));
        }
    }
}

TEST_F(FirmwareUpdate, UnreadableRunningVersionLeavesTheUnitOut) {
    Topology t = OneUnit();
    t.AddUnit("KE140", "0205", kUnitB, "expander-6:0", kSerialB);
    Lay(t);
    tb_->Remove("/sys/class/sas_expander/expander-6:0/product_rev");
    const testbed::RunResult r = Body(PrintNeedList);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    int rc = 0;
    EXPECT_EQ(ParseNeedList(r.out, &rc), (std::vector<ListNode>{{1, "KE140", kUnitB, kTarget, 0}}));
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Logged("Failed to get firmware version from sysfs " + Hex(kUnitA))) << Logs();
    EXPECT_TRUE(Logged("Failed to check is firmware up to date: " + Hex(kUnitA))) << Logs();
}

// ---- Updates -----------------------------------------------------------------------------------

TEST_F(FirmwareUpdate, UnitOutOfDateGetsBothImagesThenRunsTheTarget) {
    UpdateAll(OneUnit());
    EXPECT_EQ(Downloads(emu_->Writes()),
              (std::vector<Download>{{"expander-6:0", 0, Firmware("0206")},
                                     {"expander-6:0", 1, Personalised(kUnitA, kSerialA)}}));
    EXPECT_EQ(emu_->Writes().size(), 2u);
    EXPECT_EQ(tb_->StandinCalls("sg_vpd"),
              (std::vector<std::vector<std::string>>{{"--page", "sn", "/dev/sg1"}}));
    const Record rec = RecordOf(kUnitA);
    EXPECT_EQ(rec.times, 1);
    EXPECT_EQ(rec.total, 1);
    EXPECT_EQ(rec.target, kTarget);
    EXPECT_FALSE(tb_->Exists(VEXO_ENC_FW_UPDATE_FAIL_LIST));
    EXPECT_FALSE(tb_->Exists(CopyPath(kUnitA)));
    EXPECT_TRUE(tb_->Exists("/run/vexosas"));
    EXPECT_TRUE(
        Logged("Updating FW of " + Hex(kUnitA) + ", using " + kImageDir + "/KE140/sas3xfw.fw"))
        << Logs();
    EXPECT_TRUE(Logged("Updating config of " + Hex(kUnitA) + ", using " + CopyPath(kUnitA)));

    // Nothing reads the version back; after the reset the unit runs the target and is left alone.
    EXPECT_EQ(tb_->ReadFile("/sys/class/sas_expander/expander-6:0/product_rev"), "0205\n");
    emu_->Reset(*tb_);
    EXPECT_EQ(tb_->ReadFile("/sys/class/sas_expander/expander-6:0/product_rev"), "0206\n");
    const testbed::RunResult again = Body([] {
        BODY_EQ(VEXOEnclosureFirmwareAutoUpdateAll(kImageDir), 0);
        return 0;
    });
    EXPECT_EQ(again.exitCode(), 0) << again.err;
    EXPECT_EQ(emu_->Writes().size(), 2u);
    EXPECT_EQ(RecordOf(kUnitA).total, 1);
}

TEST_F(FirmwareUpdate, EveryExpanderOfTheUnitGetsBothImagesInOrder) {
    Images(kEdgeProduct, "0107");
    Topology t = OneUnit();
    // The master is out of date; the secondary's model has no target of its own.
    AddEdgeSecondary(t);
    Lay(t);
    const testbed::RunResult r = Body(PrintNeedList);
    int rc = 0;
    EXPECT_EQ(ParseNeedList(r.out, &rc), (std::vector<ListNode>{{0, "KE140", kUnitA, kTarget, 0}}))
        << Logs();
    const testbed::RunResult u = Body([] {
        BODY_EQ(VEXOEnclosureFirmwareAutoUpdateAll(kImageDir), 0);
        return 0;
    });
    EXPECT_EQ(u.exitCode(), 0) << u.err;
    EXPECT_EQ(Downloads(emu_->Writes()),
              (std::vector<Download>{{"expander-6:0", 0, Firmware("0206")},
                                     {"expander-6:0", 1, Personalised(kUnitA, kSerialA)},
                                     {"expander-6:1", 0, Firmware("0107")},
                                     {"expander-6:1", 1, Personalised(kSecondary, kSerialS)}}))
        << Logs();
    EXPECT_EQ(tb_->StandinCalls("sg_vpd"),
              (std::vector<std::vector<std::string>>{{"--page", "sn", "/dev/sg1"},
                                                     {"--page", "sn", "/dev/sg2"}}));
    EXPECT_FALSE(tb_->Exists(CopyPath(kUnitA)));
    EXPECT_FALSE(tb_->Exists(CopyPath(kSecondary)));
    EXPECT_EQ(RecordOf(kUnitA).target, kTarget);
}

// The secondary expanders of the 60-bay units have no model specification, so such a unit is
// never listed; written directly, the secondary gets the template unchanged and its serial is not
// read.
TEST_F(FirmwareUpdate, SecondaryOfSixtyBayUnitGetsTheTemplateUnchanged) {
    Images("NH550_S1", "0301");
    Topology t = OneUnit();
    t.AddSecondary("expander-6:0", "NH550_S1", "0300", kSecondary, kSerialS);
    UpdateAll(t);
    EXPECT_TRUE(emu_->Writes().empty());
    EXPECT_TRUE(Logged("Failed to get model spec: 14")) << Logs();
    EXPECT_FALSE(tb_->Exists(VEXO_ENC_FW_UPDATE_RECORD));

    const testbed::RunResult r = Body([] {
        VEXO_ENCLOSURE_LIST* raw = nullptr;
        BODY_EQ(VEXOEnclosureListEnum(&raw), 0);
        vexo::EnclosureList list(raw);
        VEXO_ENCLOSURE_INFO* enc = nullptr;
        BODY_EQ(VEXOEnclosureGet(list.get(), &enc, kUnitA), 0);
        BODY_CHECK(enc != nullptr);
        BODY_EQ(EnclosureFirmwareAutoUpdate(enc, kImageDir), 0);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs();
    EXPECT_EQ(Downloads(emu_->Writes()),
              (std::vector<Download>{{"expander-6:0", 0, Firmware("0206")},
                                     {"expander-6:0", 1, Personalised(kUnitA, kSerialA)},
                                     {"expander-6:1", 0, Firmware("0301")},
                                     {"expander-6:1", 1, ConfigTemplate()}}));
    EXPECT_EQ(tb_->StandinCalls("sg_vpd"),
              (std::vector<std::vector<std::string>>{{"--page", "sn", "/dev/sg1"}}));
    EXPECT_TRUE(Logged("Corvanta-NH550_S1 no need to modify binary")) << Logs();
}

struct MissingImage {
    const char* file;
    const char* message;
};

TEST_F(FirmwareUpdate, MissingImageFailsTheUnitBeforeAnythingIsWritten) {
    const std::vector<MissingImage> cases = {
        {VEXO_SAS_CONFIG_IMAGE, "Configuration binary of KE140 doesn't exist"},
        {VEXO_SAS_FW_IMAGE, "Firmaware binary of KE140 doesn't exist"},
    };
    int attempt = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ++attempt;
        Images("KE140", "0206");
        tb_->Remove(std::string(kImageDir) + "/KE140/" + c.file);
        tb_->ClearLogs();
        UpdateAll(OneUnit());
        EXPECT_TRUE(emu_->Writes().empty());
        EXPECT_TRUE(Logged(c.message)) << Logs();
        EXPECT_TRUE(Logged("Failed to find required binary"));
        const ENC_FW_UPDATE_INFO n = FailNode(kUnitA);
        EXPECT_EQ(n.recordState, ENC_FW_RECORD_FAILED);
        EXPECT_EQ(n.encID, 0);
        EXPECT_STREQ(n.modelName, "KE140");
        EXPECT_EQ(n.fwTarVer, kTarget);
        // Each run counts its attempt; the unit keeps one section in the fail list.
        const Record rec = RecordOf(kUnitA);
        EXPECT_EQ(rec.times, attempt);
        EXPECT_EQ(rec.total, attempt);
        const std::string fail = tb_->ReadFile(VEXO_ENC_FW_UPDATE_FAIL_LIST);
        EXPECT_EQ(fail.find("[" + Hex(kUnitA) + "]"), fail.rfind("[" + Hex(kUnitA) + "]")) << fail;
    }
}

TEST_F(FirmwareUpdate, SerialNotReportedTenTimesFailsTheUnit) {
    Lay(OneUnit());
    tb_->WriteFile("/var/testbed/sg_vpd/sg1", "");
    const testbed::RunResult r = Body([] {
        BODY_EQ(VEXOEnclosureFirmwareAutoUpdateAll(kImageDir), 0);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    const auto calls = tb_->StandinCalls("sg_vpd");
    EXPECT_EQ(calls.size(), static_cast<std::size_t>(VEXO_MODULE_SN_TRIES));
    for (const auto& call : calls)
        EXPECT_EQ(call, (std::vector<std::string>{"--page", "sn", "/dev/sg1"}));
    EXPECT_TRUE(emu_->Writes().empty());
    EXPECT_EQ(FailNode(kUnitA).recordState, ENC_FW_RECORD_FAILED);
    EXPECT_TRUE(
        Logged("Can't find the module sn. Command = /usr/vexo/sbin/sg_vpd --page sn /dev/sg1"))
        << Logs();
    EXPECT_TRUE(Logged("Failed to get module SN of " + Hex(kUnitA)));
    EXPECT_TRUE(Logged("Failed to prepare individual config binary of " + Hex(kUnitA)));
    // The copy stays, with the address already in place.
    EXPECT_EQ(tb_->ReadFile(CopyPath(kUnitA)), WithAddress(kUnitA));
}

TEST_F(FirmwareUpdate, RefusedConfigurationEndsTheUnitAndKeepsItsCopy) {
    Images(kEdgeProduct, "0107");
    Topology t = OneUnit();
    AddEdgeSecondary(t);
    Lay(t);
    // The firmware goes through; the configuration meets a unit attention.
    emu_->InjectSes("sg1", SesFault::kNone, 1);
    emu_->InjectSes("sg1", SesFault::kUnitAttention, 1);
    const testbed::RunResult r = Body([] {
        BODY_EQ(VEXOEnclosureFirmwareAutoUpdateAll(kImageDir), 0);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    const auto writes = emu_->Writes();
    ASSERT_EQ(writes.size(), 2u) << Logs();
    EXPECT_TRUE(writes[0].accepted);
    EXPECT_FALSE(writes[1].accepted);
    EXPECT_EQ(writes[1].bufferId, 1);
    EXPECT_EQ(tb_->ReadFile(CopyPath(kUnitA)), Personalised(kUnitA, kSerialA));
    EXPECT_FALSE(tb_->Exists(CopyPath(kSecondary)));
    EXPECT_EQ(FailNode(kUnitA).recordState, ENC_FW_RECORD_FAILED);
    EXPECT_TRUE(Logged("Failed to update config of " + Hex(kUnitA))) << Logs();
    bool transport = false;
    for (const auto& l : tb_->Logs())
        transport |= l.text.find("VEXOSESFirmwareUpdate() failed. [0x") != std::string::npos;
    EXPECT_TRUE(transport) << Logs();
}

// Serves product_rev of `path` once through a pipe in its place; before the answer goes out the
// expander's class entry is removed, so that the next enumeration no longer finds the unit.
class VanishingExpander {
  public:
    VanishingExpander(std::string expander, std::string rev)
        : dir_("/sys/class/sas_expander/" + std::move(expander)), rev_(std::move(rev)) {}
    bool Arm() {
        const std::string path = dir_ + "/product_rev";
        if (::unlink(path.c_str()) != 0 || ::mkfifo(path.c_str(), 0644) != 0) return false;
        thread_ = std::thread([this, path] {
            // The reader comes during the up-to-date check; give up after a while.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            int fd = -1;
            while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && errno == ENXIO &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (fd < 0) return;
            served_ = ::unlink(dir_.c_str()) == 0;
            const std::string line = rev_ + "\n";
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        });
        return true;
    }
    bool Served() {
        if (thread_.joinable()) thread_.join();
        return served_;
    }
    ~VanishingExpander() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::string dir_, rev_;
    std::thread thread_;
    bool served_ = false;
};

TEST_F(FirmwareUpdate, UnitGoneByTheSecondEnumerationIsCountedAndFails) {
    Topology t;
    t.AddUnit("KE140", "0206", kUnitA, "host6", kSerialA);
    t.AddUnit("KE140", "0205", kUnitB, "expander-6:0", kSerialB);
    Lay(t);
    const testbed::RunResult r = Body([] {
        VanishingExpander gone("expander-6:1", "0205");
        BODY_CHECK(gone.Arm());
        BODY_EQ(VEXOEnclosureFirmwareAutoUpdateAll(kImageDir), 0);
        BODY_CHECK(gone.Served());
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << Logs();
    EXPECT_TRUE(emu_->Writes().empty());
    EXPECT_TRUE(Logged("Bad Parameter")) << Logs();
    const Record rec = RecordOf(kUnitB);
    EXPECT_EQ(rec.times, 1);
    EXPECT_EQ(rec.total, 1);
    const ENC_FW_UPDATE_INFO n = FailNode(kUnitB);
    EXPECT_EQ(n.recordState, ENC_FW_RECORD_FAILED);
    EXPECT_EQ(n.encID, 1);
    EXPECT_EQ(FailNode(kUnitA).recordState, ENC_FW_RECORD_NOT_SET);
}

// ---- Counts of the run, the fail list and the walk ---------------------------------------------

struct RunCounts {
    int updated, failed, incomplete;
    bool operator==(const RunCounts&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RunCounts& c) {
    return os << "{updated " << c.updated << ", failed " << c.failed << ", incomplete "
              << c.incomplete << "}";
}

// Runs the whole update with its counts printed as "rc updated failed incomplete".
int PrintUpdateAll() {
    ENC_FW_UPDATE_RESULT res{-1, -1, -1};
    const int rc = VEXOEnclosureFirmwareAutoUpdateAll(kImageDir, &res);
    std::printf("%d %d %d %d\n", rc, res.nUpdated, res.nFailed, res.isIncomplete);
    return 0;
}
RunCounts ParseCounts(const std::string& out, int* pRc) {
    RunCounts c{-1, -1, -1};
    *pRc = -2;
    std::sscanf(out.c_str(), "%d %d %d %d", pRc, &c.updated, &c.failed, &c.incomplete);
    return c;
}

// A refused download counts as a failed unit of the run even when /var is full and the fail list
// cannot take it.
TEST_F(FirmwareUpdate, RefusedUnitIsCountedWhenTheFailListCannotBeWritten) {
    Lay(OneUnit());
    emu_->InjectSes("sg1", SesFault::kUnitAttention, 1);
    const testbed::RunResult fill = tb_->RunBody(testbed::FillVar);
    ASSERT_EQ(fill.exitCode(), 0) << fill.err;
    const testbed::RunResult r = Body(PrintUpdateAll);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    int rc = 0;
    EXPECT_EQ(ParseCounts(r.out, &rc), (RunCounts{0, 1, 0})) << r.out << Logs();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(Downloads(emu_->Writes()).empty());
    EXPECT_EQ(FailNode(kUnitA).recordState, ENC_FW_RECORD_NOT_SET) << "the unit is not listed";
    EXPECT_TRUE(Logged("Failed to add section")) << Logs();
    EXPECT_TRUE(Logged("Failed to add update fail enclosure of " + Hex(kUnitA) + " into file"));
    EXPECT_EQ(RecordOf(kUnitA).total, 1);
}

std::string FailSection(uint64_t unique, int encID, const char* model) {
    return "[" + Hex(unique) + "]\nencID=" + std::to_string(encID) + "\nmodelName=" + model +
           "\nfwTarVer=206\nrecordState=2\n";
}

// The fail list keeps the units whose latest attempt failed: a unit found up to date or updated
// leaves it, a unit that fails again stays, a unit not attached now keeps its section, and the
// file goes with its last section.
TEST_F(FirmwareUpdate, FailListKeepsTheUnitsWhoseLatestAttemptFailed) {
    constexpr uint64_t kGone = 0x5001438001a2ff00ULL;
    Topology t;
    t.AddUnit("KE140", "0206", kUnitA, "host6", kSerialA);
    t.AddUnit("KE240", "0205", kUnitB, "expander-6:0", kSerialB);
    Lay(t);
    tb_->WriteFile(VEXO_ENC_FW_UPDATE_FAIL_LIST, FailSection(kUnitA, 0, "KE140") +
                                                     FailSection(kGone, 2, "KE140") +
                                                     FailSection(kUnitB, 1, "KE240"));
    // B refuses its firmware: A (up to date) leaves the list, B stays with this run's section.
    emu_->InjectSes("sg2", SesFault::kUnitAttention, 1);
    testbed::RunResult r = Body(PrintUpdateAll);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    int rc = 0;
    EXPECT_EQ(ParseCounts(r.out, &rc), (RunCounts{0, 1, 0})) << r.out << Logs();
    EXPECT_EQ(FailSections(), (std::vector<std::string>{Hex(kGone), Hex(kUnitB)}));
    EXPECT_EQ(FailNode(kUnitB).recordState, ENC_FW_RECORD_FAILED);
    EXPECT_EQ(FailNode(kUnitB).encID, 1);

    // B takes both images now: it leaves the list; the unit not attached keeps its section.
    r = Body(PrintUpdateAll);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(ParseCounts(r.out, &rc), (RunCounts{1, 0, 0})) << r.out << Logs();
    EXPECT_EQ(FailSections(), (std::vector<std::string>{Hex(kGone)}));
    EXPECT_EQ(Downloads(emu_->Writes()).size(), 2u);

    // Every unit up to date: nothing is written, and the last section of an attached unit takes
    // the file with it.
    emu_->Reset(*tb_);
    tb_->WriteFile(VEXO_ENC_FW_UPDATE_FAIL_LIST, FailSection(kUnitB, 1, "KE240"));
    r = Body(PrintUpdateAll);
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_EQ(ParseCounts(r.out, &rc), (RunCounts{0, 0, 0})) << r.out << Logs();
    EXPECT_FALSE(tb_->Exists(VEXO_ENC_FW_UPDATE_FAIL_LIST));
    EXPECT_EQ(emu_->Writes().size(), 3u);
    EXPECT_EQ(RecordOf(kUnitB).total, 2);
}

struct SmpCase {
    const char* name;
    const char* expander;  // whose DISCOVER LIST fails
    SmpFault fault;
    int updated;                        // units written in full
    std::vector<std::string> written;   // expanders that received images
};

// A unit whose DISCOVER LIST fails leaves its ports unknown: the walk cannot reach it (it hangs
// on the HBA) or the units behind it. The run says the list was incomplete.
TEST_F(FirmwareUpdate, UnreadablePortsMakeTheRunIncomplete) {
    const std::vector<SmpCase> cases = {
        {"first unit, wrong frame type", "expander-6:0", SmpFault::kWrongFrameType, 0, {}},
        {"middle unit, transport error",
         "expander-6:1",
         SmpFault::kTransportError,
         2,
         {"expander-6:0", "expander-6:0", "expander-6:1", "expander-6:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Topology t;
        t.AddUnit("KE140", "0205", kUnitA, "host6", kSerialA);
        t.AddUnit("KE240", "0205", kUnitB, "expander-6:0", kSerialB);
        t.AddUnit("KE140", "0205", kUnitC, "expander-6:1", "SNC0000000004");
        Lay(t);
        emu_->InjectSmp(c.expander, c.fault, 1000);
        tb_->ClearLogs();
        const testbed::RunResult r = Body(PrintUpdateAll);
        ASSERT_EQ(r.exitCode(), 0) << r.err;
        int rc = 0;
        EXPECT_EQ(ParseCounts(r.out, &rc), (RunCounts{c.updated, 0, 1})) << r.out << Logs();
        EXPECT_EQ(rc, 0);
        std::vector<std::string> written;
        for (const auto& d : Downloads(emu_->Writes())) written.push_back(d.expander);
        EXPECT_EQ(written, c.written);
        EXPECT_TRUE(Logged("Enclosure list is incomplete, some units may not have been checked"))
            << Logs();
    }
}

// B's down-link is cabled to C and C's down-link back to B: every unit is written once, counted
// once, and listed once.
TEST_F(FirmwareUpdate, CablingLoopWritesEachUnitOnce) {
    Topology t;
    t.AddUnit("KE140", "0205", kUnitA, "host6", kSerialA);
    t.AddUnit("KE240", "0205", kUnitB, "expander-6:0", kSerialB);
    testbed::sas::Expander& c = t.AddUnit("KE140", "0205", kUnitC, "expander-6:1", "SNC0000000004");
    for (int i = 0; i < 4; ++i) {
        testbed::sas::Phy p;
        p.index = 4 + i;    // C's down-link port
        p.attached = kUnitB;
        p.attachedPhy = i;  // B's up-link port
        p.deviceType = 2;
        c.phys.push_back(p);
    }
    Lay(t);
    const testbed::RunResult r = Body([] {
        PrintNeedList();
        return PrintUpdateAll();
    });
    ASSERT_EQ(r.exitCode(), 0) << r.err;
    int rc = 0;
    const std::string out = r.out;
    const std::size_t split = out.rfind('\n', out.size() - 2);
    EXPECT_EQ(ParseNeedList(out.substr(0, split + 1), &rc),
              (std::vector<ListNode>{{0, "KE140", kUnitA, kTarget, 0},
                                     {1, "KE240", kUnitB, kTarget, 0},
                                     {2, "KE140", kUnitC, kTarget, 0}}))
        << out;
    EXPECT_EQ(ParseCounts(out.substr(split + 1), &rc), (RunCounts{3, 0, 0})) << out << Logs();
    std::vector<std::string> written;
    for (const auto& d : Downloads(emu_->Writes())) written.push_back(d.expander);
    EXPECT_EQ(written, (std::vector<std::string>{"expander-6:0", "expander-6:0", "expander-6:1",
                                                 "expander-6:1", "expander-6:2", "expander-6:2"}));
    for (uint64_t unit : {kUnitA, kUnitB, kUnitC}) {
        SCOPED_TRACE(Hex(unit));
        EXPECT_EQ(RecordOf(unit).times, 1);
        EXPECT_EQ(RecordOf(unit).total, 1);
    }
}

TEST_F(FirmwareUpdate, NothingToDoWritesNoFiles) {
    Topology t;
    t.AddUnit("KE140", "0206", kUnitA, "host6", kSerialA);
    t.AddUnit("KE120", "0001", kUnitB, "expander-6:0", kSerialB);
    UpdateAll(t);
    EXPECT_TRUE(emu_->Writes().empty());
    EXPECT_FALSE(tb_->Exists(VEXO_ENC_FW_UPDATE_RECORD));
    EXPECT_FALSE(tb_->Exists(VEXO_ENC_FW_UPDATE_FAIL_LIST));
    EXPECT_TRUE(tb_->StandinCalls("sg_vpd").empty());

    // A missing directory, or no limit in the settings, fails the entry.
    tb_->WriteFile(kSettings, "unique=\"vexo_x86_tb\"\n");
    const testbed::RunResult r = Body([] {
        BODY_EQ(VEXOEnclosureFirmwareAutoUpdateAll(nullptr), -1);
        BODY_EQ(VEXOEnclosureFirmwareAutoUpdateAll(kImageDir), -1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("Bad Parameter"));
    EXPECT_TRUE(Logged("Failed to get list of enclosure needed to be update"));
}

TEST_F(FirmwareUpdate, ModuleSerialFromTheFirstSerialLine) {
    Lay(OneUnit());
    const std::string longSerial(40, 'L');
    tb_->SetStandinOutput("sg_vpd",
                          "VPD INQUIRY: Unit serial number page\n"
                          "  Unit serial number: FIRST0000001 trailing\n"
                          "  Unit serial number: SECOND\n");
    const testbed::RunResult r = Body([&longSerial] {
        char sn[64] = {};
        BODY_EQ(VEXOEnclosureModuleSNGet("sg1", sn, VEXO_MODULE_SN_MIN - 1), -1);
        BODY_EQ(VEXOEnclosureModuleSNGet("sg1", sn, VEXO_MODULE_SN_MIN), 0);
        BODY_EQ(std::string(sn), "FIRST0000001");
        // A serial longer than the buffer is cut to its size.
        BODY_CHECK(testbed::WriteWholeFile("/var/testbed/stdout/sg_vpd",
                                           "  Unit serial number: " + longSerial + "\n"));
        BODY_EQ(VEXOEnclosureModuleSNGet("sg1", sn, VEXO_MODULE_SN_MIN), 0);
        BODY_EQ(std::string(sn), longSerial.substr(0, VEXO_MODULE_SN_MIN - 1));
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err;
    EXPECT_TRUE(Logged("Serial number buffer is too small"));
    EXPECT_EQ(tb_->StandinCalls("sg_vpd").size(), 2u);
}

}  // namespace
