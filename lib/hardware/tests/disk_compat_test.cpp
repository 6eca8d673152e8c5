// Maker drives and the drive compatibility database: the answer of the database for a disk's model
// and firmware at a release, the vendor of a disk, and the firmware revision and serial number
// read from emulated drives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../core/tests/body_check.h"
#include "enclosure/enc_cache.h"
#include "hardware/disk.h"
#include "testbed/appliance.h"
#include "testbed/sas.h"

namespace {

namespace sas = testbed::sas;

constexpr const char* kDatabase = "/var/lib/disk-compatibility/vx1000_host_v7.db";
constexpr const char* kHostConf =
    "upnpmodelname=\"VX1000\"\nsupport_vexodrive_ability=\"yes\"\n"
    "internalportcfg=\"0xf\"\nusbportcfg=\"0x30\"\n";

// A time line of the database: marks and interval answers.
std::string TimeLine(const std::vector<std::string>& marks, const std::vector<std::string>& answers) {
    std::string out = "{\"zem_ver\": [";
    for (size_t i = 0; i < marks.size(); ++i) out += (i ? ", \"" : "\"") + marks[i] + "\"";
    out += "], \"compatibility_interval\": [";
    for (size_t i = 0; i < answers.size(); ++i)
        out += std::string(i ? ", " : "") + "{\"compatibility\": \"" + answers[i] + "\"}";
    return out + "]}";
}

std::string Database(const std::string& models) {
    return "{\"disk_compatbility_info\": {" + models + "}}";
}

sas::DiskSpec Sata(const std::string& name, const std::string& model, const std::string& fw,
                   const std::string& serial) {
    sas::DiskSpec d;
    d.name = name;
    d.model = model;
    d.firmware = fw;
    d.serial = serial;
    return d;
}

class DiskCompatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        testbed::Options o;
        o.kernelFiles["vexo_hw_version"] = "NH620\n";  // a model with a SAS chassis
        a_ = std::make_unique<testbed::Appliance>(std::move(o));
        a_->WriteFile("/etc.defaults/vexoinfo.conf", kHostConf);
    }
    // Lays the disks out and runs the body with their SG_IO requests answered.
    testbed::RunResult RunWith(std::vector<sas::DiskSpec> disks, const std::function<int()>& body,
                               const std::function<void(sas::Emulator&)>& prepare = {}) {
        sas::Topology topo;
        topo.disks = std::move(disks);
        return RunOn(std::move(topo), body, prepare);
    }
    testbed::RunResult RunOn(sas::Topology topo, const std::function<int()>& body,
                             const std::function<void(sas::Emulator&)>& prepare = {}) {
        topo_ = std::move(topo);
        sas::LayOut(*a_, topo_);
        emu_ = std::make_unique<sas::Emulator>(topo_);
        if (prepare) prepare(*emu_);
        testbed::RunOptions ro;
        ro.seccompListener = emu_->Listener();
        return a_->RunBody(body, ro);
    }
    std::unique_ptr<testbed::Appliance> a_;
    sas::Topology topo_;
    std::unique_ptr<sas::Emulator> emu_;
};

TEST(DiskRegexMatch, PatternsMatchAnywhereOrWhole) {
    struct Case {
        const char *text, *pattern;
        int cflags, isWhole, expected;
    };
    const std::vector<Case> cases = {
        {"ABC-123X", "abc-1.*", REG_EXTENDED | REG_ICASE, 0, 1},
        {"ABC-123X", "abc-1.*", REG_EXTENDED, 0, 0},
        {"xx Corvanta yy", "Corvanta", REG_EXTENDED | REG_ICASE, 0, 1},
        {"xx Corvanta yy", "Corvanta", REG_EXTENDED | REG_ICASE, 1, 0},
        {"Corvanta", "corvanta", REG_EXTENDED | REG_ICASE, 1, 1},
        {"abc", "(", REG_EXTENDED, 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VEXORegexMatch(c.text, c.pattern, c.cflags, 0, c.isWhole), c.expected)
            << c.text << " ~ " << c.pattern;
    EXPECT_EQ(VEXORegexMatch(nullptr, "a", 0, 0, 0), -1);
}

// A database member name such as "((a{1,200}){1,200}){1,200}" took minutes and gigabytes to
// compile. Repetitions that would grow a compiled pattern past 512 positions are refused like a
// pattern that does not compile; repetitions within that still match.
TEST(DiskRegexMatch, NestedCountedRepetitionsBeyondTheLimitAreRefused) {
    EXPECT_EQ(VEXORegexMatch("HD1", "(a{1,100}){1,100}", REG_EXTENDED | REG_ICASE, 0, 0), -1);
    EXPECT_EQ(VEXORegexMatch("HD1", "\\(a\\{1,100\\}\\)\\{100\\}", 0, 0, 0), -1);
    EXPECT_EQ(VEXORegexMatch("HD1", "x{5000,}", REG_EXTENDED, 0, 0), -1);
    EXPECT_EQ(VEXORegexMatch("ST4000NM0033", "^st[0-9]{4}nm.*", REG_EXTENDED | REG_ICASE, 0, 0), 1);
    EXPECT_EQ(VEXORegexMatch("ab{}]", "[]{}ab]{1,500}", REG_EXTENDED, 0, 1), 1);
    EXPECT_EQ(VEXORegexMatch("aaa", "\\(a\\)\\{3\\}", 0, 0, 1), 1);
    EXPECT_EQ(VEXORegexMatch("HD1", "(HD){1,150}1", REG_EXTENDED, 0, 1), 1);
    // Nullable repetitions compile in time that grows faster than their positions (found by
    // fuzzing: "0" with 32 stars repeated 99 times took over ten seconds).
    const std::string stars = "0" + std::string(32, '*') + "{99}";
    EXPECT_EQ(VEXORegexMatch("HD1", stars.c_str(), REG_EXTENDED | REG_ICASE, 0, 0), -1);
    EXPECT_EQ(VEXORegexMatch("HD1", "(a*){80}", REG_EXTENDED, 0, 0), 1);
}

// An unbounded repetition of something that can match the empty string next to an anchor took
// time doubling with each copy an interval made (found by fuzzing: a database member named
// "$a**{22}" took over ten seconds to compile with 60 positions). Such repetitions are refused
// like a pattern that does not compile; repetitions of what cannot match the empty string, and
// bounded ones, still match.
TEST(DiskRegexMatch, UnboundedRepetitionsOfWhatMatchesNothingAreRefused) {
    struct Case {
        const char* pattern;
        int cflags;
        int expected;  // for the text "HD1aa"
    };
    const int ere = REG_EXTENDED | REG_ICASE;
    const std::vector<Case> cases = {
        {"$a**{30}", ere, -1},
        {"^(a**){30}", ere, -1},
        {"$((a*)*){30}", ere, -1},
        {"\\b((a*)*){30}", ere, -1},
        {"$((a?)*){30}", ere, -1},
        {"$((a*)+){30}", ere, -1},
        {"$((a*){2,}){30}", ere, -1},
        {"$((a|)*){30}", ere, -1},
        {"$((|a)+){30}", ere, -1},
        {"$(()*){30}", ere, -1},
        {"$((^)*){30}", ere, -1},
        {"$a*?*{30}", ere, -1},
        {"$\\(\\(a*\\)*\\)\\{30\\}", REG_ICASE, -1},
        {"$\\(a\\|\\)*", REG_ICASE, -1},
        // Repetitions of what must match something, and bounded ones, are kept.
        {"hd1a*", ere, 1},
        {"^hd(1a)*", ere, 1},
        {"^hd1(a+)*$", ere, 1},
        {"hd1(a|b)*", ere, 1},
        {"^hd1(.*)?$", ere, 1},
        {"^hd1(a*){0,3}$", ere, 1},
        {"$((a*){3}){16}", ere, 1},
        {"^hd1a++$", ere, 1},
        {"^hd1\\(a\\)*$", REG_ICASE, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VEXORegexMatch("HD1aa", c.pattern, c.cflags, 0, 0), c.expected) << c.pattern;
}

// "+" is compiled as its atom followed by the atom repeated, so fifty stacked ones would double
// the compiled pattern fifty times (found by fuzzing: a database member named "nta+++...+r").
TEST(DiskRegexMatch, StackedRepetitionOperatorsAreCountedAsTheyGrow) {
    const std::string stacked = "nta" + std::string(50, '+') + "r";
    EXPECT_EQ(VEXORegexMatch("ntar", stacked.c_str(), REG_EXTENDED | REG_ICASE, 0, 0), -1);
    EXPECT_EQ(VEXORegexMatch("ntar", "\\(x\\)*\\{3000\\}", 0, 0, 0), -1);
    EXPECT_EQ(VEXORegexMatch("ntaaar", "nta+r", REG_EXTENDED, 0, 1), 1);
    EXPECT_EQ(VEXORegexMatch("ntaaar", "nta\\+r", 0, 0, 1), 1);
    EXPECT_EQ(VEXORegexMatch("HUS724040ALA640", "^hus7240[0-9]+a?l*a6[0-9]{2}$", REG_EXTENDED | REG_ICASE, 0, 1), 1);
    const std::string eight = "a" + std::string(8, '+');
    EXPECT_EQ(VEXORegexMatch("aaa", eight.c_str(), REG_EXTENDED, 0, 1), 1);
}

TEST_F(DiskCompatTest, DatabaseAnswersByModelFirmwareAndRelease) {
    const std::string marks = TimeLine({"42000.0", "43000.0"}, {"support", "not_support", "support"});
    struct Case {
        const char* what;
        sas::DiskSpec disk;
        std::string models;
        int build, nano, isForce;
        int expected;
    };
    sas::DiskSpec maker = Sata("sda", "CV1000", "FW01", "S1");
    maker.cacheVendor = "Corvanta";
    sas::DiskSpec makerScsi = Sata("sda", "CV1000", "FW01", "S1");
    makerScsi.vendor = "CORVANTA";
    makerScsi.bus = sas::DiskBus::kSas;
    sas::DiskSpec cacheWins = makerScsi;
    cacheWins.cacheVendor = "Other";
    sas::DiskSpec noSignature = Sata("sda", "CV1000", "FW01", "S1");
    noSignature.identifySignature = false;
    sas::DiskSpec badSum = Sata("sda", "CV1000", "FW01", "S1");
    badSum.badChecksum = true;
    const std::string cvNotSupported =
        "\"CV1000\": {\"default\": " + TimeLine({}, {"not_support"}) + "}";
    const std::vector<Case> cases = {
        {"pattern member", Sata("sda", "ABC-123X", "FW01", "S1"),
         "\"zzz\": {\"default\": " + TimeLine({}, {"support"}) + "}, \"abc-1.*\": {\"default\": " +
             TimeLine({}, {"not_support"}) + "}",
         42000, 0, 1, VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"between marks", Sata("sda", "HD1", "FW01", "S1"), "\"HD1\": {\"default\": " + marks + "}",
         42500, 0, 1, VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"mark equal to the release", Sata("sda", "HD1", "FW01", "S1"),
         "\"HD1\": {\"default\": " + marks + "}", 43000, 0, 1, VEXO_DISK_COMPAT_SUPPORT},
        {"below every mark", Sata("sda", "HD1", "FW01", "S1"),
         "\"HD1\": {\"default\": " + marks + "}", 41999, 9, 1, VEXO_DISK_COMPAT_SUPPORT},
        {"lengths differ", Sata("sda", "HD1", "FW01", "S1"),
         "\"HD1\": {\"default\": " + TimeLine({"42000.0", "43000.0"}, {"support", "support"}) + "}",
         42500, 0, 1, VEXO_DISK_COMPAT_NONE},
        {"firmware member wins", Sata("sda", "HD1", "FW01", "S1"),
         "\"HD1\": {\"default\": " + TimeLine({}, {"not_support"}) +
             ", \"FW01\": " + TimeLine({}, {"support"}) + "}",
         42500, 0, 1, VEXO_DISK_COMPAT_SUPPORT},
        {"other firmware takes default", Sata("sda", "HD1", "FW02", "S1"),
         "\"HD1\": {\"default\": " + TimeLine({}, {"not_support"}) +
             ", \"FW01\": " + TimeLine({}, {"support"}) + "}",
         42500, 0, 1, VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"no default", Sata("sda", "HD1", "FW02", "S1"),
         "\"HD1\": {\"FW01\": " + TimeLine({}, {"support"}) + "}", 42500, 0, 1,
         VEXO_DISK_COMPAT_NONE},
        {"model not listed", Sata("sda", "OTHER", "FW01", "S1"),
         "\"HD1\": {\"default\": " + marks + "}", 42500, 0, 1, VEXO_DISK_COMPAT_UNVERIFIED},
        {"unknown answer text", Sata("sda", "HD1", "FW01", "S1"),
         "\"HD1\": {\"default\": " + TimeLine({}, {"maybe"}) + "}", 42500, 0, 1,
         VEXO_DISK_COMPAT_UNVERIFIED},
        {"maker drive by cache file", maker, cvNotSupported, 42500, 0, 1,
         VEXO_DISK_COMPAT_MAKER_NOT_SUPPORT},
        {"maker drive by kernel vendor", makerScsi, cvNotSupported, 42500, 0, 1,
         VEXO_DISK_COMPAT_MAKER_NOT_SUPPORT},
        {"cache file wins over kernel vendor", cacheWins, cvNotSupported, 42500, 0, 1,
         VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"maker drive supported", maker,
         "\"CV1000\": {\"default\": " + TimeLine({}, {"support"}) + "}", 42500, 0, 1,
         VEXO_DISK_COMPAT_SUPPORT},
        {"identify without signature", noSignature, cvNotSupported, 42500, 0, 1,
         VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"identify with bad checksum", badSum, cvNotSupported, 42500, 0, 1, VEXO_DISK_COMPAT_NONE},
        {"checking off", Sata("sda", "HD1", "FW01", "S1"),
         "\"HD1\": {\"default\": " + TimeLine({}, {"not_support"}) + "}", 42500, 0, 0,
         VEXO_DISK_COMPAT_OFF},
    };
    for (const Case& c : cases) {
        a_->WriteFile(kDatabase, Database(c.models));
        auto r = RunWith({c.disk}, [&] {
            BODY_EQ(VEXODiskCompatibilityGet("/dev/sda", c.build, c.nano, c.isForce), c.expected);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << c.what << "\n" << r.err << bodycheck::AllLogs(*a_);
        a_->ClearLogs();
    }
}

TEST_F(DiskCompatTest, RunningReleaseComesFromTheVersionFile) {
    a_->WriteFile("/etc.defaults/VERSION", "base=\"42500\"\nnano=\"3\"\n");
    a_->WriteFile(kDatabase,
                  Database("\"HD1\": {\"default\": " +
                           TimeLine({"42500.2", "42500.5"}, {"support", "not_support", "support"}) +
                           "}"));
    auto r = RunWith({Sata("sda", "HD1", "FW01", "S1")}, [] {
        BODY_EQ(VEXODiskCompatibilityCurrentGet("/dev/sda", 1), VEXO_DISK_COMPAT_NOT_SUPPORT);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*a_);
}

TEST_F(DiskCompatTest, VendorComesFromCacheKernelFileOrAtaModelTable) {
    struct Case {
        const char* what;
        sas::DiskSpec disk;
        std::string vendor;
        int isMaker;
    };
    sas::DiskSpec cached = Sata("sda", "WDC WD40EFRX", "FW01", "S1");
    cached.cacheVendor = "Corvanta";
    sas::DiskSpec scsi = Sata("sda", "ST4000NM", "AB12", "S1");
    scsi.vendor = "SEAGATE";
    scsi.bus = sas::DiskBus::kSas;
    const std::vector<Case> cases = {
        {"ATA with WDC model", Sata("sda", "WDC WD40EFRX", "FW01", "S1"), "Western Digital", 0},
        {"ATA with Seagate model", Sata("sda", "ST4000VN008", "FW01", "S1"), "Seagate", 0},
        {"ATA with unknown model", Sata("sda", "ZZ-1", "FW01", "S1"), "ATA     ", 0},
        {"cache file wins", cached, "Corvanta", 1},
        {"SCSI vendor as read", scsi, "SEAGATE ", 0},
    };
    for (const Case& c : cases) {
        auto r = RunWith({c.disk}, [&] {
            char vendor[256] = {};
            BODY_EQ(VEXODiskVendorGet("/dev/sda", vendor, sizeof vendor), 0);
            BODY_EQ(std::string(vendor), c.vendor);
            BODY_EQ(VEXODiskIsVexo("/dev/sda"), c.isMaker);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << c.what << "\n" << r.err;
    }
}

TEST_F(DiskCompatTest, FirmwareAndSerialFromTheDrive) {
    struct Case {
        const char* what;
        sas::DiskSpec disk;
        sas::DiskFault fault;
        bool ok;
        const char* firmware;
        const char* serial;
    };
    sas::DiskSpec unsigned_ = Sata("sda", "HD1", "FW02", "ZX 9");
    unsigned_.identifySignature = false;
    sas::DiskSpec badSum = Sata("sda", "HD1", "FW02", "ZX9");
    badSum.badChecksum = true;
    sas::DiskSpec scsi = Sata("sda", "ST4000NM", "AB12", "ZC1 0042");
    scsi.vendor = "SEAGATE";
    scsi.bus = sas::DiskBus::kSas;
    const std::vector<Case> cases = {
        {"identify with checksum", Sata("sda", "HD1", "FW01", "WD-AB 123"), sas::DiskFault::kNone,
         true, "FW01", "WD-AB_123"},
        {"identify without signature", unsigned_, sas::DiskFault::kNone, true, "FW02", "ZX_9"},
        {"identify with bad checksum", badSum, sas::DiskFault::kNone, false, "", ""},
        {"first identify aborted", Sata("sda", "HD1", "FW03", "Q1"),
         sas::DiskFault::kIdentifyAborted, true, "FW03", "Q1"},
        {"SCSI inquiry", scsi, sas::DiskFault::kNone, true, "AB12", "ZC1_0042"},
        {"SCSI inquiry fails", scsi, sas::DiskFault::kInquiryCheckCondition, false, "", ""},
    };
    for (const Case& c : cases) {
        a_->ClearLogs();
        auto r = RunWith(
            {c.disk},
            [&] {
                char fw[64] = {}, serial[64] = {};
                const int rc = VEXODiskFirmAndSerialGet("/dev/sda", fw, sizeof fw, serial,
                                                        sizeof serial);
                BODY_EQ(rc, c.ok ? 0 : -1);
                if (c.ok) {
                    BODY_EQ(std::string(fw), c.firmware);
                    BODY_EQ(std::string(serial), c.serial);
                }
                return 0;
            },
            [&](sas::Emulator& e) {
                if (c.fault != sas::DiskFault::kNone) e.InjectDisk("sda", c.fault, 1);
            });
        EXPECT_EQ(r.exitCode(), 0) << c.what << "\n" << r.err << bodycheck::AllLogs(*a_);
        if (&c == &cases[2]) {
            bool logged = false;
            for (const auto& l : a_->Logs())
                logged = logged || l.text.starts_with("Read identify failed");
            EXPECT_TRUE(logged) << bodycheck::AllLogs(*a_);
        }
        if (&c == &cases[3]) {
            std::vector<int> opcodes;
            for (const auto& cmd : emu_->DiskCommands()) opcodes.push_back(cmd.opcode);
            EXPECT_EQ(opcodes, (std::vector<int>{0x85, 0xA1}));
        }
    }
}

TEST_F(DiskCompatTest, MakerDrivesAreTheMakersInternalDisks) {
    // sdb and sdc are the maker's internal drives (sdb a solid-state one), sde the maker's on USB,
    // sysd1 the maker's system disk.
    std::vector<sas::DiskSpec> disks = {Sata("sda", "HD1", "FW01", "S1")};
    for (const char* name : {"sdb", "sdc", "sde", "sysd1"}) {
        disks.push_back(Sata(name, "CV1000", "FW01", name));
        disks.back().cacheVendor = "Corvanta";
    }
    auto r = RunWith(
        disks,
        [] {
            DISK_INFO_LIST* list = nullptr;
            BODY_EQ(VEXOMakerDriveEnum(&list), 2);
            BODY_CHECK(list != nullptr && list->next != nullptr);
            BODY_EQ(std::string(list->pDisk->szDevPath), "/dev/sdb");
            BODY_EQ(std::string(list->next->pDisk->szDevPath), "/dev/sdc");
            BODY_CHECK(list->next->next == nullptr);
            VEXODiskInfoListFree(list);
            list = nullptr;
            BODY_EQ(VEXOMakerSsdEnum(&list), 1);
            BODY_CHECK(list != nullptr);
            BODY_EQ(std::string(list->pDisk->szDevPath), "/dev/sdb");
            VEXODiskInfoListFree(list);
            BODY_EQ(VEXODriveBundleEnum(nullptr, VEXO_DRIVE_MAKER), -1);
            return 0;
        },
        [this](sas::Emulator&) {
            a_->WriteFile("/sys/block/sdb/queue/rotational", "0\n");
            a_->WriteFile("/sys/block/sdc/queue/rotational", "1\n");
        });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*a_);
    EXPECT_TRUE(bodycheck::HasLog(*a_, "disk_compatibility", "Invalid input arguments", LOG_ERR));
}

TEST_F(DiskCompatTest, SasDisksGoByTheirContainer) {
    a_->WriteFile("/etc.defaults/vexoinfo.conf", "upnpmodelname=\"VX1000\"\nsupportsas=\"yes\"\n");
    a_->WriteFile(kDatabase, Database("\"HD1\": {\"default\": " + TimeLine({}, {"support"}) + "}"));
    a_->WriteFile("/var/lib/disk-compatibility/ke140_v7.db",
                  Database("\"HD1\": {\"default\": " + TimeLine({}, {"not_support"}) + "}"));
    sas::Topology topo;
    topo.hbas.push_back({0, 0x500605b000000006ULL, "VX-SAS3008-INT"});
    auto& unit = topo.AddUnit("KE140", "0205", 0x5000c50000000100ULL, "host0", "S1");
    sas::DiskSpec inUnit;
    inUnit.vendor = "SEAGATE";
    inUnit.model = "HD1";
    inUnit.firmware = "AB12";
    inUnit.serial = "U1";
    unit.disks.push_back({12, 0x5000c5aa00000012ULL, 16 + 3, inUnit});
    a_->WriteFile(VEXO_ENC_ID_MAPPING, "/dev/" + unit.sg + "=1\n");
    sas::DiskSpec own = Sata("sas3", "HD1", "AB12", "I1");
    own.vendor = "SEAGATE";
    own.bus = sas::DiskBus::kSas;
    own.host = 0;
    topo.disks.push_back(own);
    topo.Finish();
    auto r = RunOn(std::move(topo), [] {
        BODY_EQ(VEXODiskPortTypeGet("sas3"), VEXO_DISK_PORT_INTERNAL);
        BODY_EQ(VEXODiskPortTypeGet("/dev/sas12"), VEXO_DISK_PORT_EUNIT);
        BODY_EQ(VEXODiskPortTypeGet("sda"), VEXO_DISK_PORT_UNKNOWN);
        BODY_EQ(VEXODiskCompatibilityGet("/dev/sas3", 42000, 0, 1), VEXO_DISK_COMPAT_SUPPORT);
        BODY_EQ(VEXODiskCompatibilityGet("/dev/sas12", 42000, 0, 1), VEXO_DISK_COMPAT_NOT_SUPPORT);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*a_);
    EXPECT_TRUE(bodycheck::HasLog(*a_, "external_disk_port_check", "failed to parse sas disk: sda",
                                  LOG_ERR))
        << bodycheck::AllLogs(*a_);
}

// ---- Members of the wrong type ----

// Every member the lookup reads, with a database in which that member's value is replaced by a
// given one; GOOD is a value of the right type with which the database answers.
struct MemberSlot {
    const char* member;
    // The JSON types the format gives it: "object", "array", "text", or "text number" (a mark).
    const char* rightTypes;
    std::string good;
    std::function<std::string(const std::string&)> database;
};

std::vector<MemberSlot> MemberSlots() {
    const std::string supported = TimeLine({"42000.0"}, {"support", "support"});
    const auto line = [](const std::string& marks, const std::string& intervals) {
        return Database("\"HD1\": {\"default\": {\"zem_ver\": " + marks +
                        ", \"compatibility_interval\": " + intervals + "}}");
    };
    const std::string one = "[{\"compatibility\": \"support\"}]";
    return {
        {"disk_compatbility_info", "object", "{\"HD1\": {\"default\": " + supported + "}}",
         [](const std::string& v) { return "{\"disk_compatbility_info\": " + v + "}"; }},
        {"model member", "object", "{\"default\": " + supported + "}",
         [](const std::string& v) { return Database("\"HD1\": " + v); }},
        {"model pattern member", "object", "{\"default\": " + supported + "}",
         [](const std::string& v) { return Database("\"hd.*\": " + v); }},
        {"firmware member", "object", supported,
         [supported](const std::string& v) {
             return Database("\"HD1\": {\"FW01\": " + v + ", \"default\": " + supported + "}");
         }},
        {"default member", "object", supported,
         [supported](const std::string& v) {
             return Database("\"HD1\": {\"FW02\": " + supported + ", \"default\": " + v + "}");
         }},
        {"zem_ver", "array", "[]", [line, one](const std::string& v) { return line(v, one); }},
        {"compatibility_interval", "array", one,
         [line](const std::string& v) { return line("[]", v); }},
        {"a mark of zem_ver", "text number", "\"42000.0\"",
         [line](const std::string& v) {
             return line("[\"41000.0\", " + v + "]",
                         "[{\"compatibility\": \"not_support\"}, {\"compatibility\": "
                         "\"not_support\"}, {\"compatibility\": \"support\"}]");
         }},
        {"an element of compatibility_interval", "object", "{\"compatibility\": \"not_support\"}",
         [line](const std::string& v) {
             return line("[\"43000.0\"]", "[{\"compatibility\": \"support\"}, " + v + "]");
         }},
        {"compatibility", "text", "\"support\"",
         [line](const std::string& v) { return line("[]", "[{\"compatibility\": " + v + "}]"); }},
    };
}

// A member of another type than the format's (json-c aborted the program on an array member that
// was not an array) makes the database one that cannot be parsed: answer 0, logged as such. A
// mark given as a JSON number reads as its text.
TEST_F(DiskCompatTest, MemberOfTheWrongTypeIsAnUnparsableDatabase) {
    struct Value {
        const char* type;
        const char* json;
    };
    const std::vector<Value> values = {{"text", "\"42000.0\""}, {"number", "42000"},
                                       {"number", "4.5"},       {"null", "null"},
                                       {"boolean", "true"},     {"object", "{\"zem_ver\": []}"},
                                       {"array", "[]"},         {"array", "[\"42000.0\", {}]"}};
    const std::string unparsable =
        std::string("Failed to parse compatibility database ") + kDatabase;
    const auto lookup = [] {
        return VEXODiskCompatibilityDatabaseLookup("vx1000_host", "HD1", "FW01", 42500, 0);
    };
    for (const MemberSlot& slot : MemberSlots()) {
        a_->WriteFile(kDatabase, slot.database(slot.good));
        auto good = a_->RunBody(lookup);
        EXPECT_EQ(good.exitCode(), VEXO_DISK_COMPAT_SUPPORT)
            << slot.member << " = " << slot.good << "\n" << good.err;
        for (const Value& v : values) {
            if (std::string_view(slot.rightTypes).find(v.type) != std::string_view::npos) {
                // A mark given as a number answers as the same mark given as a text.
                if (std::string_view(v.type) == "number") {
                    a_->WriteFile(kDatabase, slot.database(v.json));
                    auto r = a_->RunBody(lookup);
                    EXPECT_EQ(r.exitCode(), good.exitCode()) << slot.member << " = " << v.json;
                }
                continue;
            }
            a_->WriteFile(kDatabase, slot.database(v.json));
            a_->ClearLogs();
            auto r = a_->RunBody(lookup);
            EXPECT_TRUE(r.exited() && r.exitCode() == VEXO_DISK_COMPAT_NONE)
                << slot.member << " = " << v.json << ": " << r.exitCode() << "\n"
                << r.err;
            EXPECT_TRUE(bodycheck::HasLog(*a_, "disk_compatibility", unparsable, LOG_ERR))
                << slot.member << " = " << v.json << "\n"
                << bodycheck::AllLogs(*a_);
        }
    }
}

// ---- The database of an internal disk on every model ----

// Without the drive ability setting and without SAS paths, an internal bay, a cache port and the
// system disk are the appliance's own: their database is the host's, as on any other model; a
// SAS model's M.2 SATA drive in a slot of the main board likewise.
TEST_F(DiskCompatTest, InternalDisksUseTheHostDatabaseOnEveryModel) {
    a_->WriteFile(kDatabase,
                  Database("\"HD1\": {\"default\": " + TimeLine({}, {"not_support"}) + "}"));
    struct Case {
        const char* what;
        const char* conf;
        const char* disk;
    };
    const std::vector<Case> cases = {
        {"internal bay", "upnpmodelname=\"VX1000\"\ninternalportcfg=\"0xf\"\nusbportcfg=\"0x30\"\n",
         "sda"},
        {"cache port",
         "upnpmodelname=\"VX1000\"\ninternalportcfg=\"0xe\"\ncacheportcfg=\"0x1\"\nusbportcfg="
         "\"0x30\"\n",
         "sda"},
        {"system disk", "upnpmodelname=\"VX1000\"\ninternalportcfg=\"0xf\"\nusbportcfg=\"0x30\"\n",
         "sysd1"},
        {"M.2 SATA on the main board of a SAS model",
         "upnpmodelname=\"VX1000\"\nsupportsas=\"yes\"\n", "nvc1"},
    };
    for (const Case& c : cases) {
        a_->WriteFile("/etc.defaults/vexoinfo.conf", c.conf);
        a_->ClearLogs();
        const std::string dev = std::string("/dev/") + c.disk;
        auto r = RunWith({Sata(c.disk, "HD1", "FW01", "S1")}, [&] {
            BODY_EQ(VEXODiskCompatibilityGet(dev.c_str(), 42000, 0, 1),
                    VEXO_DISK_COMPAT_NOT_SUPPORT);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << c.what << "\n" << r.err << bodycheck::AllLogs(*a_);
    }
}


// ---- One reading of a database file per process ----

// Counts the opens of a file from its creation on, as the kernel reports them. Each open is
// followed by its close, so no two reports in a row are alike and none are merged.
class OpenCounter {
  public:
    explicit OpenCounter(const char* path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watching_ = fd_ >= 0 && ::inotify_add_watch(fd_, path, IN_OPEN | IN_CLOSE) >= 0;
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool watching() const { return watching_; }
    // The opens since the last call.
    [[nodiscard]] int Opens() {
        int opens = 0;
        alignas(inotify_event) std::array<char, 4096> buf{};
        for (ssize_t n; (n = ::read(fd_, buf.data(), buf.size())) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + at);
                if (e->mask & IN_OPEN) ++opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return opens;
    }

  private:
    int fd_;
    bool watching_ = false;
};

// Writes CONTENT to PATH inside the appliance: in place, or into a new file renamed over it.
bool Put(const char* path, const std::string& content, bool inPlace) {
    const std::string target = inPlace ? path : std::string(path) + ".new";
    {
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        if (!(out << content)) return false;
    }
    return inPlace || std::rename(target.c_str(), path) == 0;
}

// Waits until the file's last change lies a quarter of a second back: a file changed within the
// last tick of the clock that stamps files could change again without a trace in its status, so
// the lookup compares such a file's content each time; an older one it takes by its status.
bool Settle(const char* path) {
    for (int i = 0; i < 100; ++i) {
        struct stat st {};
        timespec now{};
        if (::stat(path, &st) != 0 || ::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
        const double age = static_cast<double>(now.tv_sec - st.st_ctim.tv_sec) +
                           static_cast<double>(now.tv_nsec - st.st_ctim.tv_nsec) / 1e9;
        if (age > 0.25) return true;
        ::usleep(50000);
    }
    return false;
}

// Sets the file's modification time to SECONDS since the epoch, as an unpacked archive does.
bool SetModificationTime(const char* path, time_t seconds) {
    const std::array<timespec, 2> times = {timespec{seconds, 0}, timespec{seconds, 0}};
    return ::utimensat(AT_FDCWD, path, times.data(), 0) == 0;
}

// The pre-check asks the database about every maker drive: the file is read once for all of
// them, and every drive still gets its own answer, by exact and by pattern member.
TEST_F(DiskCompatTest, DatabaseIsReadOnceForAllDrives) {
    a_->WriteFile(kDatabase,
                  Database("\"HD1\": {\"default\": " + TimeLine({}, {"not_support"}) +
                           "}, \"CV1000\": {\"FW01\": " + TimeLine({}, {"support"}) +
                           ", \"default\": " + TimeLine({}, {"not_support"}) +
                           "}, \"abc-1.*\": {\"default\": " + TimeLine({}, {"support"}) + "}"));
    struct Case {
        const char* disk;
        const char* model;
        const char* firmware;
        int expected;
    };
    const std::vector<Case> cases = {
        {"sda", "HD1", "FW01", VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"sdb", "CV1000", "FW01", VEXO_DISK_COMPAT_SUPPORT},
        {"sdc", "ABC-123X", "FW01", VEXO_DISK_COMPAT_SUPPORT},
        {"sdd", "CV1000", "FW02", VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"sde", "OTHER", "FW01", VEXO_DISK_COMPAT_UNVERIFIED},
        {"sdf", "abc-1zz", "FW01", VEXO_DISK_COMPAT_SUPPORT},
        {"sdg", "HD1", "FW09", VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"sdh", "CV1000", "FW01", VEXO_DISK_COMPAT_SUPPORT},
    };
    std::vector<sas::DiskSpec> disks;
    for (const Case& c : cases) disks.push_back(Sata(c.disk, c.model, c.firmware, c.disk));
    auto r = RunWith(disks, [&] {
        BODY_CHECK(Settle(kDatabase));
        OpenCounter counter(kDatabase);
        BODY_CHECK(counter.watching());
        for (int round = 0; round < 2; ++round) {
            for (const Case& c : cases) {
                const std::string dev = std::string("/dev/") + c.disk;
                BODY_EQ(VEXODiskCompatibilityGet(dev.c_str(), 42500, 0, 1), c.expected);
            }
        }
        BODY_EQ(counter.Opens(), 1);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*a_);
}

// A database replaced or rewritten after it was read (the pre-check installs the release's
// database and then asks it) is read again: the next lookup gives the new file's answer, also
// when the new file has the old one's size and modification time, or its inode and size; both
// when the first file was older than a tick of the file clock and when it was new.
TEST_F(DiskCompatTest, ReplacedDatabaseIsReadAgain) {
    std::string supported = Database("\"HD1\": {\"default\": " + TimeLine({}, {"support"}) + "}");
    const std::string notSupported =
        Database("\"HD1\": {\"default\": " + TimeLine({}, {"not_support"}) + "}");
    const std::string unverified =
        Database("\"HD1\": {\"default\": " + TimeLine({}, {"unverified"}) + "}");
    supported.resize(notSupported.size(), ' ');  // the same size as the not supported one
    struct Case {
        const char* what;
        bool inPlace;
        bool sameTime;  // the new file gets the old one's modification time
        std::string next;
        int expected;
    };
    const std::vector<Case> cases = {
        {"renamed over, same size and time", false, true, notSupported,
         VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"renamed over, other size", false, false, unverified, VEXO_DISK_COMPAT_UNVERIFIED},
        {"rewritten in place, same size and time", true, true, notSupported,
         VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"rewritten in place, same size, time set back", true, false, notSupported,
         VEXO_DISK_COMPAT_NOT_SUPPORT},
        {"rewritten in place, other size", true, false, unverified, VEXO_DISK_COMPAT_UNVERIFIED},
    };
    const auto lookup = [] {
        return VEXODiskCompatibilityDatabaseLookup("vx1000_host", "HD1", "FW01", 42500, 0);
    };
    for (const bool settled : {true, false}) {
        for (const Case& c : cases) {
            a_->WriteFile(kDatabase, supported);
            auto r = a_->RunBody([&] {
                BODY_CHECK(SetModificationTime(kDatabase, 1700000000));
                if (settled) BODY_CHECK(Settle(kDatabase));
                BODY_EQ(lookup(), VEXO_DISK_COMPAT_SUPPORT);
                BODY_CHECK(Put(kDatabase, c.next, c.inPlace));
                BODY_CHECK(SetModificationTime(kDatabase, c.sameTime ? 1700000000 : 1600000000));
                BODY_EQ(lookup(), c.expected);
                BODY_EQ(lookup(), c.expected);
                // And back to the first content.
                BODY_CHECK(Put(kDatabase, supported, c.inPlace));
                BODY_CHECK(SetModificationTime(kDatabase, 1500000000));
                BODY_EQ(lookup(), VEXO_DISK_COMPAT_SUPPORT);
                return 0;
            });
            EXPECT_EQ(r.exitCode(), 0) << c.what << (settled ? ", settled" : ", at once") << "\n"
                                       << r.err << bodycheck::AllLogs(*a_);
        }
    }
}

// A database that cannot be loaded or parsed is read once too, and still answers 0 with its log
// line for every drive that asks; once a good database replaces it, that one answers.
TEST_F(DiskCompatTest, UnusableDatabaseIsReportedToEveryLookup) {
    struct Case {
        const char* what;
        std::string content;
        std::string line;
    };
    const std::string path = kDatabase;
    const std::vector<Case> cases = {
        {"not JSON", "{\"disk_compatbility_info\": {",
         "Failed to load Compatibility database " + path},
        {"empty file", "", "Failed to load Compatibility database " + path},
        {"no database member", "{\"other\": {}}", "Failed to parse compatibility database " + path},
        {"database member not an object", "{\"disk_compatbility_info\": []}",
         "Failed to parse compatibility database " + path},
    };
    const std::string good = Database("\"HD1\": {\"default\": " + TimeLine({}, {"support"}) + "}");
    constexpr int kLookups = 3;
    for (const Case& c : cases) {
        a_->WriteFile(kDatabase, c.content);
        a_->ClearLogs();
        auto r = a_->RunBody([&] {
            BODY_CHECK(Settle(kDatabase));
            OpenCounter counter(kDatabase);
            BODY_CHECK(counter.watching());
            for (int i = 0; i < kLookups; ++i)
                BODY_EQ(VEXODiskCompatibilityDatabaseLookup("vx1000_host", "HD1", "FW01", 42500, 0),
                        VEXO_DISK_COMPAT_NONE);
            BODY_EQ(counter.Opens(), 1);
            BODY_CHECK(Put(kDatabase, good, false));
            BODY_EQ(VEXODiskCompatibilityDatabaseLookup("vx1000_host", "HD1", "FW01", 42500, 0),
                    VEXO_DISK_COMPAT_SUPPORT);
            return 0;
        });
        EXPECT_EQ(r.exitCode(), 0) << c.what << "\n" << r.err << bodycheck::AllLogs(*a_);
        int lines = 0;
        for (const auto& l : a_->Logs())
            if (l.priority == LOG_ERR && l.text.starts_with("disk_compatibility:") &&
                l.text.ends_with(c.line))
                ++lines;
        EXPECT_EQ(lines, kLookups) << c.what << "\n" << bodycheck::AllLogs(*a_);
    }
}

// Pattern members are compiled once and kept: lookups in one process that stop at different
// members still take the first member in file order that matches, skip the members that do not
// compile or are refused, and find none for a model no member matches.
TEST_F(DiskCompatTest, PatternMembersMatchInFileOrderAcrossLookups) {
    const auto member = [](const std::string& name, const char* answer) {
        return "\"" + name + "\": {\"default\": " + TimeLine({}, {answer}) + "}";
    };
    a_->WriteFile(kDatabase, Database(member("zzz", "support") + ", " +
                                      member("(", "support") + ", " +
                                      member("hd.*", "not_support") + ", " +
                                      member("abc-1.*", "support") + ", " +
                                      member("q{1,600}", "support") + ", " +
                                      member("^q", "not_support")));
    struct Case {
        const char* model;
        int expected;
    };
    const std::vector<Case> cases = {
        {"HD1", VEXO_DISK_COMPAT_NOT_SUPPORT},     // the third member
        {"ABC-123X", VEXO_DISK_COMPAT_SUPPORT},    // the fourth, past those compiled so far
        {"QQ", VEXO_DISK_COMPAT_NOT_SUPPORT},      // the refused fifth skipped: the sixth
        {"xHDzzz", VEXO_DISK_COMPAT_SUPPORT},      // the first, before "hd.*"
        {"ZZ", VEXO_DISK_COMPAT_UNVERIFIED},       // none
        {"hd-ABC-1", VEXO_DISK_COMPAT_NOT_SUPPORT},  // "hd.*" before "abc-1.*"
    };
    auto r = a_->RunBody([&] {
        for (int round = 0; round < 2; ++round)
            for (const Case& c : cases)
                BODY_EQ(VEXODiskCompatibilityDatabaseLookup("vx1000_host", c.model, "FW01", 42500, 0),
                        c.expected);
        return 0;
    });
    EXPECT_EQ(r.exitCode(), 0) << r.err << bodycheck::AllLogs(*a_);
}

}  // namespace
