// Reading appliance profiles: every key of the format lands in its member, defaults fill what a
// profile leaves out, and each kind of mistake is refused with the file, line and key it is at.
#include "profile.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "testbed/appliance.h"

namespace rehearse {
namespace {

// This one profile feeds FullProfileReadsEveryKey, and each value here is repeated there by hand,
// so the two change together. Several values differ from the defaults on purpose of the check:
// sas_enclosure_max is 2 where the default is 4, and cabled_to is "host7" where the default is
// "host6", so a key that was read but dropped would fail. The second package, the second volume,
// the first disk and the second scenario leave out optional keys, which mixes defaults in with
// written values. The raw string opens right before the first key, so the text has no empty first
// line.
constexpr std::string_view kFull = R"(name = "sas-unit-0205"
description = "SAS model with two KE140 units"
language = "ger"
vault = "legacy"

[model]
name = "NH1220"
unique = "vexo_x86_big"
hw_version = "VX-TB2"
supports = ["sas", "raid"]
sas_enclosure_max = 2
bios_version = "BIOS-0031"
bios_eunit = 2
settings = { support_emmc_boot = "no", usbcopy = "yes" }

[running]
major = 7
minor = 0
buildphase = 2
buildnumber = 41890
productversion = "7.0.1"

[[packages]]
name = "Curiox"
version = "1.0-0100"
state = "disabled"

[[packages]]
name = "Mirrorbox"
version = "2.3-0007"

[[volumes]]
path = "/volume1"
size_mib = 96
free_mib = 10

[[volumes]]
path = "/volume2"
size_mib = 32

[[disks]]
port = "sas3"
maker = "ATA"
model = "HAS5300-8T"
firmware = "1.01"
serial = "ZA000003"
bus = "sata"

[[disks]]
port = "sas20"
maker = "SEAGATE"
model = "ST8000NM"
firmware = "E004"
serial = "ZA000020"
bus = "sas"
unit = "DMO1400000002"
slot = 3

[[units]]
model = "KE140"
firmware = "0205"
sas_address = "0x5001438016C0A000"
serial = "DMO1400000001"
cabled_to = "host7"
refuses_download = true
  [[units.secondaries]]
  model = "KE140S"
  firmware = "0105"
  sas_address = "0x5001438016c0a100"
  serial = "DMO1400000001-B"

[[units]]
model = "KE240"
firmware = "01af"
sas_address = 0x5001438016c0b000
serial = "DMO1400000002"
cabled_to = "DMO1400000001"

[cluster]
role = "passive"
peer = "169.254.1.2"

[expect]
precheck = "informs"
update = "succeeds"
update_exit = 0
boot_set = "new"
unit_firmware = { DMO1400000001 = "0206", DMO1400000002 = "01B0" }
log_lines = ["update started", "update done"]

[[scenarios]]
name = "boot flash fails a rename"
call = "renameat2"
path = "/zImage"
occurrence = 2
fault = "EIO"
  [scenarios.expect]
  precheck = "passes"
  update = "fails"
  update_exit = 21
  boot_set = "old"
  unit_firmware = { DMO1400000002 = "01af" }
  log_lines = ["boot flash failed"]

[[scenarios]]
name = "killed at the first write"
call = "write"
fault = "KILL"
)";

// Goes through LoadProfile and a real file, where the tests on good and bad text hand theirs
// straight to ParseProfile. The file is called full-profile.toml while its text says name =
// "sas-unit-0205", so the check on p.name also shows that a written name wins over the one taken
// from the file name.
TEST(ProfileTest, FullProfileReadsEveryKey) {
    const std::string path = testbed::ScratchDir("full") + "/full-profile.toml";
    // ASSERT rather than EXPECT: without the file, LoadProfile would throw and hide the real
    // cause.
    ASSERT_TRUE(testbed::WriteWholeFile(path, kFull));
    const Profile p = LoadProfile(path);

    EXPECT_EQ(p.file, path);
    EXPECT_EQ(p.name, "sas-unit-0205");
    EXPECT_EQ(p.description, "SAS model with two KE140 units");
    EXPECT_EQ(p.language, "ger");
    EXPECT_EQ(p.vault, "legacy");

    EXPECT_EQ(p.model.name, "NH1220");
    EXPECT_EQ(p.model.unique, "vexo_x86_big");
    EXPECT_EQ(p.model.hwVersion, "VX-TB2");
    EXPECT_EQ(p.model.supports, (std::vector<std::string>{"sas", "raid"}));
    EXPECT_EQ(p.model.biosEUnit, 2u);
    // The model supports "sas", for which the derived answer would be 0, so getting 2 shows that a
    // written bios_eunit comes before the derivation. BiosAnswerDefaultsByKindOfModel covers the
    // derived answers.
    EXPECT_EQ(rehearse::BiosEUnitAnswer(p.model), 2u);
    EXPECT_EQ(p.model.sasEnclosureMax, 2);
    EXPECT_EQ(p.model.biosVersion, "BIOS-0031");
    EXPECT_EQ(p.model.settings, (std::map<std::string, std::string>{{"support_emmc_boot", "no"},
                                                                    {"usbcopy", "yes"}}));

    EXPECT_EQ(p.running.major, 7);
    EXPECT_EQ(p.running.minor, 0);
    EXPECT_EQ(p.running.buildphase, 2);
    EXPECT_EQ(p.running.buildnumber, 41890);
    EXPECT_EQ(p.running.productversion, "7.0.1");

    // The size checks are ASSERTs because the lines after them index into the vector. With EXPECT,
    // a list that came out too short would be read past its end instead of ending the test.
    ASSERT_EQ(p.packages.size(), 2u);
    EXPECT_EQ(p.packages[0].name, "Curiox");
    EXPECT_EQ(p.packages[0].version, "1.0-0100");
    EXPECT_EQ(p.packages[0].state, "disabled");
    EXPECT_EQ(p.packages[1].name, "Mirrorbox");
    EXPECT_EQ(p.packages[1].version, "2.3-0007");
    // Mirrorbox has no state key, so the default is filled in per entry and is not carried over
    // from the "disabled" of the package before it.
    EXPECT_EQ(p.packages[1].state, "enabled");

    ASSERT_EQ(p.volumes.size(), 2u);
    EXPECT_EQ(p.volumes[0].path, "/volume1");
    EXPECT_EQ(p.volumes[0].sizeMiB, 96u);
    EXPECT_EQ(p.volumes[0].freeMiB, 10u);
    EXPECT_EQ(p.volumes[1].path, "/volume2");
    EXPECT_EQ(p.volumes[1].sizeMiB, 32u);
    // free_mib is left out for the second volume and reads as 0, not as the 10 of the first
    // volume.
    EXPECT_EQ(p.volumes[1].freeMiB, 0u);

    ASSERT_EQ(p.disks.size(), 2u);
    EXPECT_EQ(p.disks[0].port, "sas3");
    EXPECT_EQ(p.disks[0].maker, "ATA");
    EXPECT_EQ(p.disks[0].model, "HAS5300-8T");
    EXPECT_EQ(p.disks[0].firmware, "1.01");
    EXPECT_EQ(p.disks[0].serial, "ZA000003");
    EXPECT_EQ(p.disks[0].bus, "sata");
    // A disk that names no unit has an empty unit and slot 0. Slot 0 is also a value a profile
    // could write, as only negative slots are refused, so it is the empty unit that tells such a
    // disk apart.
    EXPECT_EQ(p.disks[0].unit, "");
    EXPECT_EQ(p.disks[0].slot, 0);
    EXPECT_EQ(p.disks[1].port, "sas20");
    EXPECT_EQ(p.disks[1].maker, "SEAGATE");
    EXPECT_EQ(p.disks[1].model, "ST8000NM");
    EXPECT_EQ(p.disks[1].firmware, "E004");
    EXPECT_EQ(p.disks[1].serial, "ZA000020");
    EXPECT_EQ(p.disks[1].bus, "sas");
    EXPECT_EQ(p.disks[1].unit, "DMO1400000002");
    EXPECT_EQ(p.disks[1].slot, 3);

    ASSERT_EQ(p.units.size(), 2u);
    const Unit& u0 = p.units[0];
    EXPECT_EQ(u0.model, "KE140");
    EXPECT_EQ(u0.firmware, "0205");
    // The profile writes this address as a string with upper-case digits, "0x5001438016C0A000". It
    // is held as a number, so the case of the digits is lost and addresses compare by value.
    EXPECT_EQ(u0.sasAddress, 0x5001438016c0a000u);
    EXPECT_EQ(u0.serial, "DMO1400000001");
    EXPECT_EQ(u0.cabledTo, "host7");
    EXPECT_TRUE(u0.refusesDownload);
    ASSERT_EQ(u0.secondaries.size(), 1u);
    EXPECT_EQ(u0.secondaries[0].model, "KE140S");
    EXPECT_EQ(u0.secondaries[0].firmware, "0105");
    EXPECT_EQ(u0.secondaries[0].sasAddress, 0x5001438016c0a100u);
    EXPECT_EQ(u0.secondaries[0].serial, "DMO1400000001-B");
    const Unit& u1 = p.units[1];
    EXPECT_EQ(u1.model, "KE240");
    // Firmware stays text and keeps the case it was written in: "01af" here and "01B0" in the
    // expected firmware below. Code that compares two firmware values has to allow for that
    // itself.
    EXPECT_EQ(u1.firmware, "01af");
    // Here the address is a bare TOML hex integer, the second accepted form. TOML integers are
    // signed 64-bit, so this form reaches up to 0x7fffffffffffffff; an address with the top bit
    // set has to be written as a string.
    EXPECT_EQ(u1.sasAddress, 0x5001438016c0b000u);
    EXPECT_EQ(u1.serial, "DMO1400000002");
    EXPECT_EQ(u1.cabledTo, "DMO1400000001");
    EXPECT_FALSE(u1.refusesDownload);
    EXPECT_TRUE(u1.secondaries.empty());

    EXPECT_EQ(p.cluster.role, "passive");
    EXPECT_EQ(p.cluster.peer, "169.254.1.2");

    EXPECT_EQ(p.expect.precheck, "informs");
    EXPECT_EQ(p.expect.update, "succeeds");
    // updateExit can be unset, and an unset value does not compare equal to 0. The check therefore
    // tells a written exit code of 0 from a missing key, which the second scenario shows as unset.
    EXPECT_EQ(p.expect.updateExit, 0);
    EXPECT_EQ(p.expect.bootSet, "new");
    EXPECT_EQ(p.expect.unitFirmware, (std::map<std::string, std::string>{
                                         {"DMO1400000001", "0206"}, {"DMO1400000002", "01B0"}}));
    EXPECT_EQ(p.expect.logLines, (std::vector<std::string>{"update started", "update done"}));

    ASSERT_EQ(p.scenarios.size(), 2u);
    const Scenario& s0 = p.scenarios[0];
    EXPECT_EQ(s0.name, "boot flash fails a rename");
    EXPECT_EQ(s0.call, "renameat2");
    EXPECT_EQ(s0.path, "/zImage");
    EXPECT_EQ(s0.occurrence, 2);
    EXPECT_EQ(s0.fault, "EIO");
    EXPECT_EQ(s0.expect.precheck, "passes");
    EXPECT_EQ(s0.expect.update, "fails");
    EXPECT_EQ(s0.expect.updateExit, 21);
    EXPECT_EQ(s0.expect.bootSet, "old");
    // A scenario may expect firmware for just some of the units. Only DMO1400000002 is listed, and
    // nothing is added for DMO1400000001 from the profile's own [expect].
    EXPECT_EQ(s0.expect.unitFirmware,
              (std::map<std::string, std::string>{{"DMO1400000002", "01af"}}));
    EXPECT_EQ(s0.expect.logLines, (std::vector<std::string>{"boot flash failed"}));
    const Scenario& s1 = p.scenarios[1];
    EXPECT_EQ(s1.name, "killed at the first write");
    EXPECT_EQ(s1.call, "write");
    EXPECT_EQ(s1.path, "");
    EXPECT_EQ(s1.occurrence, 1);
    EXPECT_EQ(s1.fault, "KILL");
    // This scenario has no expect table, and all its expectations stay unset or empty even though
    // the profile's own [expect] says "informs", "succeeds", 0 and "new". The parser does not hand
    // the profile's expectations down to a scenario, so code that uses a scenario must deal with
    // the unset members.
    EXPECT_FALSE(s1.expect.precheck);
    EXPECT_FALSE(s1.expect.update);
    EXPECT_FALSE(s1.expect.updateExit);
    EXPECT_FALSE(s1.expect.bootSet);
    EXPECT_TRUE(s1.expect.unitFirmware.empty());
    EXPECT_TRUE(s1.expect.logLines.empty());
}

// The text is a lone comment, so everything checked here is a default. The second argument of
// ParseProfile is kept whole as p.file, and the name is cut from it by dropping the folder and the
// extension: "profiles/plain-nh620.toml" gives "plain-nh620".
TEST(ProfileTest, EmptyProfileTakesTheDefaults) {
    const Profile p = ParseProfile("# nothing but the defaults\n", "profiles/plain-nh620.toml");
    EXPECT_EQ(p.file, "profiles/plain-nh620.toml");
    EXPECT_EQ(p.name, "plain-nh620");
    EXPECT_EQ(p.description, "");
    EXPECT_EQ(p.language, "enu");
    EXPECT_EQ(p.vault, "none");
    EXPECT_EQ(p.model.name, "NH620");
    EXPECT_EQ(p.model.unique, "vexo_x86_demo");
    EXPECT_EQ(p.model.hwVersion, "VX-TB1");
    EXPECT_TRUE(p.model.supports.empty());
    EXPECT_EQ(p.model.sasEnclosureMax, 4);
    EXPECT_EQ(p.model.biosVersion, "BIOS-0012");
    // Unset is kept apart from 0, because BiosEUnitAnswer works out an answer from the model only
    // when the profile wrote none.
    EXPECT_FALSE(p.model.biosEUnit.has_value());
    EXPECT_TRUE(p.model.settings.empty());
    EXPECT_EQ(p.running.major, 7);
    EXPECT_EQ(p.running.minor, 1);
    EXPECT_EQ(p.running.buildphase, 1);
    EXPECT_EQ(p.running.buildnumber, 42218);
    EXPECT_EQ(p.running.productversion, "");
    EXPECT_TRUE(p.packages.empty());
    // A profile that does not mention volumes gets one, /volume1 with 64 MiB. Writing volumes = []
    // is a different matter and is refused, as the NoVolumes case shows, so a parsed profile has
    // at least one volume either way.
    ASSERT_EQ(p.volumes.size(), 1u);
    EXPECT_EQ(p.volumes[0].path, "/volume1");
    EXPECT_EQ(p.volumes[0].sizeMiB, 64u);
    EXPECT_EQ(p.volumes[0].freeMiB, 0u);
    EXPECT_TRUE(p.disks.empty());
    EXPECT_TRUE(p.units.empty());
    EXPECT_EQ(p.cluster.role, "none");
    EXPECT_EQ(p.cluster.peer, "");
    // An expectation that is left out stays unset instead of taking a default such as "passes", so
    // a reader can tell that the profile says nothing about it.
    EXPECT_FALSE(p.expect.precheck);
    EXPECT_FALSE(p.expect.update);
    EXPECT_FALSE(p.expect.updateExit);
    EXPECT_FALSE(p.expect.bootSet);
    EXPECT_TRUE(p.expect.unitFirmware.empty());
    EXPECT_TRUE(p.expect.logLines.empty());
    EXPECT_TRUE(p.scenarios.empty());
}

// The entries exist but hold just the keys they cannot do without, which tests the defaults inside
// an entry, where EmptyProfileTakesTheDefaults tests those of the whole profile. Several of the
// keys kept here are taken away one at a time in the Missing cases of BadCases. A key that becomes
// required has to be added to this text too.
TEST(ProfileTest, MinimalEntriesTakeTheDefaults) {
    const Profile p = ParseProfile(R"([[packages]]
name = "Curiox"
version = "1.0-0100"
[[volumes]]
path = "/volume1"
[[disks]]
port = "sda"
model = "M1"
firmware = "F1"
serial = "S1"
[[units]]
sas_address = 12345
serial = "U1"
  [[units.secondaries]]
  sas_address = "0x1"
[[scenarios]]
name = "n"
call = "fsync"
fault = "ENOSPC"
)",
                                   "minimal.toml");
    EXPECT_EQ(p.name, "minimal");
    ASSERT_EQ(p.packages.size(), 1u);
    EXPECT_EQ(p.packages[0].state, "enabled");
    ASSERT_EQ(p.volumes.size(), 1u);
    EXPECT_EQ(p.volumes[0].sizeMiB, 64u);
    EXPECT_EQ(p.volumes[0].freeMiB, 0u);
    ASSERT_EQ(p.disks.size(), 1u);
    EXPECT_EQ(p.disks[0].maker, "");
    EXPECT_EQ(p.disks[0].bus, "sata");
    EXPECT_EQ(p.disks[0].unit, "");
    EXPECT_EQ(p.disks[0].slot, 0);
    ASSERT_EQ(p.units.size(), 1u);
    EXPECT_EQ(p.units[0].model, "KE140");
    EXPECT_EQ(p.units[0].firmware, "0205");
    // A plain decimal integer is accepted as an address as well as the hex forms.
    EXPECT_EQ(p.units[0].sasAddress, 12345u);
    EXPECT_EQ(p.units[0].cabledTo, "host6");
    EXPECT_FALSE(p.units[0].refusesDownload);
    // A secondary expander runs what its unit's master runs unless it says otherwise.
    ASSERT_EQ(p.units[0].secondaries.size(), 1u);
    // The master wrote neither model nor firmware, so what the secondary shows are the master's
    // own defaults.
    EXPECT_EQ(p.units[0].secondaries[0].model, "KE140");
    EXPECT_EQ(p.units[0].secondaries[0].firmware, "0205");
    // The string form needs no padding: "0x1" is 1. The limits are 1 to 16 hex digits after the
    // prefix, and the value must not be zero.
    EXPECT_EQ(p.units[0].secondaries[0].sasAddress, 1u);
    // A secondary may go without a serial, while a unit without one is refused. If a secondary
    // does have a serial, it must differ from those of the units, as the SecondarySerialOfAUnit
    // case shows.
    EXPECT_EQ(p.units[0].secondaries[0].serial, "");
    ASSERT_EQ(p.scenarios.size(), 1u);
    EXPECT_EQ(p.scenarios[0].path, "");
    EXPECT_EQ(p.scenarios[0].occurrence, 1);
}

// One text that must be refused, with the exact place and wording of the refusal. Each text is
// meant to hold a single mistake, since ParseProfile throws once and the test can check just that
// one error.
struct BadCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits and underscores, or googletest will not accept it.
    const char* name;
    std::string text;
    int line;
    // The path to the key, with list positions counted from 0, such as
    // units[1].secondaries[0].serial. It goes down into inline tables and arrays too, as in
    // model.supports[1]. It is empty for syntax errors, which belong to no key.
    std::string key;
    std::string what;  // the message after "FILE:LINE: KEY: "
};

// Two units (lines 1-6), to build the bad ones on.
const std::string kUnits = R"([[units]]
sas_address = "0x5000000000000a00"
serial = "A"
[[units]]
sas_address = "0x5000000000000b00"
serial = "B"
)";

const std::vector<BadCase>& BadCases() {
    static const std::vector<BadCase> cases = {
        {"UnknownTopLevelKey", "name = \"x\"\ncolour = \"red\"\n", 2, "colour",
         "unknown key (allowed here: name, description, language, vault, model, running, "
         "packages, volumes, disks, units, cluster, expect, scenarios)"},
        {"UnknownKeyInUnit", kUnits + "firmwre = \"0206\"\n", 7, "units[1].firmwre",
         "unknown key (allowed here: model, firmware, sas_address, serial, secondaries, "
         "cabled_to, refuses_download)"},
        {"UnknownKeyInScenarioExpect",
         "[[scenarios]]\nname = \"s\"\ncall = \"write\"\nfault = \"EIO\"\n[scenarios.expect]\n"
         "boot = \"old\"\n",
         6, "scenarios[0].expect.boot",
         "unknown key (allowed here: precheck, update, update_exit, boot_set, unit_firmware, "
         "log_lines)"},
        {"UnknownKeyInTable", "[model]\nname = \"NH620\"\nram = 4\n", 3, "model.ram",
         "unknown key (allowed here: name, unique, hw_version, supports, sas_enclosure_max, "
         "bios_version, bios_eunit, settings)"},
        {"BiosAnswerAbove32Bits", "[model]\nbios_eunit = 4294967296\n", 2, "model.bios_eunit",
         "must be between 0 and 4294967295 (found 4294967296)"},
        {"BiosAnswerText", "[model]\nbios_eunit = \"yes\"\n", 2, "model.bios_eunit",
         "expected an integer, found a string"},
        {"StringForInteger", "[running]\nbuildnumber = \"42218\"\n", 2, "running.buildnumber",
         "expected an integer, found a string"},
        {"IntegerForString", "description = 7\n", 1, "description",
         "expected a string, found an integer"},
        {"FloatForInteger", "[[volumes]]\npath = \"/volume1\"\nsize_mib = 64.0\n", 3,
         "volumes[0].size_mib", "expected an integer, found a float"},
        {"StringForBoolean", kUnits + "refuses_download = \"yes\"\n", 7,
         "units[1].refuses_download", "expected a boolean, found a string"},
        {"ArrayElementOfWrongType", "[model]\nsupports = [\"sas\", 3]\n", 2, "model.supports[1]",
         "expected a string, found an integer"},
        {"SettingOfWrongType", "[model]\nsettings = { support_emmc_boot = true }\n", 2,
         "model.settings.support_emmc_boot", "expected a string, found a boolean"},
        {"TableForArrayOfTables", "[units]\nserial = \"A\"\n", 1, "units",
         "expected an array of tables, found a table"},
        {"StringForTable", "cluster = \"none\"\n", 1, "cluster",
         "expected a table, found a string"},
        {"LanguageOutOfSet", "language = \"fr\"\n", 1, "language",
         "must be \"enu\" or \"ger\" (found \"fr\")"},
        {"VaultOutOfSet", "vault = \"old\"\n", 1, "vault",
         "must be one of \"none\", \"legacy\", \"current\" (found \"old\")"},
        {"FaultOutOfSet", "[[scenarios]]\nname = \"s\"\ncall = \"write\"\nfault = \"EPERM\"\n", 4,
         "scenarios[0].fault",
         "must be one of \"EIO\", \"ENOSPC\", \"EROFS\", \"KILL\" (found \"EPERM\")"},
        {"CallNotTrapped", "[[scenarios]]\nname = \"s\"\ncall = \"read\"\nfault = \"EIO\"\n", 3,
         "scenarios[0].call",
         "must be one of \"openat\", \"open\", \"creat\", \"write\", \"pwrite64\", \"writev\", "
         "\"ftruncate\", \"fsync\", \"fdatasync\", \"rename\", \"renameat\", \"renameat2\", "
         "\"unlink\", \"unlinkat\", \"mkdir\", \"mkdirat\", \"link\", \"linkat\", \"symlink\", "
         "\"symlinkat\", \"mount\", \"umount2\", \"copy_file_range\", \"sendfile\" (found "
         "\"read\")"},
        {"PrecheckOutOfSet", "[expect]\nprecheck = \"warns\"\n", 2, "expect.precheck",
         "must be one of \"passes\", \"informs\", \"blocks\" (found \"warns\")"},
        {"UpdateOutOfSet", "[expect]\nupdate = \"skipped\"\n", 2, "expect.update",
         "must be one of \"succeeds\", \"fails\", \"not-run\" (found \"skipped\")"},
        {"BootSetOutOfSet", "[expect]\nboot_set = \"mixed\"\n", 2, "expect.boot_set",
         "must be \"new\" or \"old\" (found \"mixed\")"},
        {"StateOutOfSet", "[[packages]]\nname = \"P\"\nversion = \"1\"\nstate = \"on\"\n", 4,
         "packages[0].state", "must be \"enabled\" or \"disabled\" (found \"on\")"},
        {"RoleOutOfSet", "[cluster]\nrole = \"primary\"\n", 2, "cluster.role",
         "must be one of \"none\", \"active\", \"passive\" (found \"primary\")"},
        {"BusOutOfSet",
         "[[disks]]\nport = \"sda\"\nmodel = \"M\"\nfirmware = \"F\"\nserial = \"S\"\n"
         "bus = \"nvme\"\n",
         6, "disks[0].bus", "must be \"sata\" or \"sas\" (found \"nvme\")"},
        {"SizeZero", "[[volumes]]\npath = \"/volume1\"\nsize_mib = 0\n", 3, "volumes[0].size_mib",
         "must be greater than 0 (found 0)"},
        {"FreeAboveSize", "[[volumes]]\npath = \"/volume1\"\nsize_mib = 64\nfree_mib = 65\n", 4,
         "volumes[0].free_mib", "must be at most size_mib (64) (found 65)"},
        {"OccurrenceZero",
         "[[scenarios]]\nname = \"s\"\ncall = \"write\"\noccurrence = 0\nfault = \"EIO\"\n", 4,
         "scenarios[0].occurrence", "must be greater than 0 (found 0)"},
        {"BuildnumberZero", "[running]\nbuildnumber = 0\n", 2, "running.buildnumber",
         "must be greater than 0 (found 0)"},
        {"SlotNegative",
         kUnits + "[[disks]]\nport = \"sas20\"\nmodel = \"M\"\nfirmware = \"F\"\nserial = \"S\"\n"
                  "unit = \"A\"\nslot = -1\n",
         13, "disks[0].slot", "must not be negative (found -1)"},
        {"UpdateExitAbove255", "[expect]\nupdate_exit = 256\n", 2, "expect.update_exit",
         "must be between 0 and 255 (found 256)"},
        {"IntegerBeyondInt", "[running]\nmajor = 3000000000\n", 2, "running.major",
         "must be between 0 and 2147483647 (found 3000000000)"},
        {"UnitFirmwareNotFourHexDigits", kUnits + "firmware = \"205\"\n", 7, "units[1].firmware",
         "must be 4 hex digits (found \"205\")"},
        {"MissingUnitSerial", kUnits + "[[units]]\nsas_address = \"0x5000000000000c00\"\n", 7,
         "units[2].serial", "required key is missing"},
        {"MissingUnitSasAddress", "[[units]]\nserial = \"A\"\n", 1, "units[0].sas_address",
         "required key is missing"},
        {"MissingDiskFirmware", "[[disks]]\nport = \"sda\"\nmodel = \"M\"\nserial = \"S\"\n", 1,
         "disks[0].firmware", "required key is missing"},
        {"EmptyDiskSerial",
         "[[disks]]\nport = \"sda\"\nmodel = \"M\"\nfirmware = \"F\"\nserial = \"\"\n", 5,
         "disks[0].serial", "must not be empty"},
        {"MissingScenarioFault",
         "\n[[scenarios]]\nname = \"s\"\ncall = \"write\"\n[scenarios.expect]\nupdate = "
         "\"fails\"\n",
         2, "scenarios[0].fault", "required key is missing"},
        {"MissingPackageVersion", "[[packages]]\nname = \"P\"\n", 1, "packages[0].version",
         "required key is missing"},
        {"MissingVolumePath", "[[volumes]]\nsize_mib = 64\n", 1, "volumes[0].path",
         "required key is missing"},
        {"VolumePathNotVolumeN", "[[volumes]]\npath = \"/data\"\n", 2, "volumes[0].path",
         "must be \"/volume<N>\" (found \"/data\")"},
        {"FirstVolumeNotVolume1", "[[volumes]]\npath = \"/volume2\"\n", 2, "volumes[0].path",
         "the first volume must be \"/volume1\" (found \"/volume2\")"},
        {"NoVolumes", "volumes = []\n", 1, "volumes",
         "must hold at least one volume (\"/volume1\")"},
        {"HexAddressWithBadDigit", "[[units]]\nserial = \"A\"\nsas_address = \"0x50014380zz\"\n", 3,
         "units[0].sas_address", "must be \"0x\" and 1 to 16 hex digits (found \"0x50014380zz\")"},
        {"HexAddressWithoutPrefix",
         "[[units]]\nserial = \"A\"\nsas_address = \"5001438016c0a000\"\n", 3,
         "units[0].sas_address",
         "must be \"0x\" and 1 to 16 hex digits (found \"5001438016c0a000\")"},
        {"HexAddressBeyond64Bits",
         "[[units]]\nserial = \"A\"\nsas_address = \"0x15001438016c0a000\"\n", 3,
         "units[0].sas_address",
         "must be \"0x\" and 1 to 16 hex digits (found \"0x15001438016c0a000\")"},
        {"AddressZero", "[[units]]\nserial = \"A\"\nsas_address = \"0x0000\"\n", 3,
         "units[0].sas_address", "must not be zero"},
        {"AddressNegative", "[[units]]\nserial = \"A\"\nsas_address = -5\n", 3,
         "units[0].sas_address", "must not be negative (found -5)"},
        {"AddressOfWrongType", "[[units]]\nserial = \"A\"\nsas_address = true\n", 3,
         "units[0].sas_address", "expected a hex string or an integer, found a boolean"},
        {"DuplicateUnitSerial", kUnits + "[[units]]\nsas_address = 7\nserial = \"A\"\n", 9,
         "units[2].serial", "duplicate unit serial \"A\" (also units[0].serial)"},
        {"SecondarySerialOfAUnit",
         kUnits + "  [[units.secondaries]]\n  sas_address = 9\n  serial = \"A\"\n", 9,
         "units[1].secondaries[0].serial", "duplicate unit serial \"A\" (also units[0].serial)"},
        {"DuplicateSasAddress",
         kUnits + "  [[units.secondaries]]\n  sas_address = \"0x5000000000000A00\"\n", 8,
         "units[1].secondaries[0].sas_address",
         "duplicate SAS address 0x5000000000000a00 (also units[0].sas_address)"},
        {"CabledToUnknownSerial", kUnits + "cabled_to = \"C\"\n", 7, "units[1].cabled_to",
         "must be \"host<N>\" or the serial of another unit (found \"C\")"},
        {"CabledToSecondarySerial",
         "[[units]]\nsas_address = 1\nserial = \"A\"\ncabled_to = \"A-B\"\n"
         "  [[units.secondaries]]\n  sas_address = 2\n  serial = \"A-B\"\n",
         4, "units[0].cabled_to",
         "must be \"host<N>\" or the serial of another unit (found \"A-B\")"},
        // A hangs on the circle that B, C and D make; the circle is told from B, its first unit.
        {"CablingInACircle",
         "[[units]]\nsas_address = 1\nserial = \"A\"\ncabled_to = \"D\"\n"
         "[[units]]\nsas_address = 2\nserial = \"B\"\ncabled_to = \"C\"\n"
         "[[units]]\nsas_address = 3\nserial = \"C\"\ncabled_to = \"D\"\n"
         "[[units]]\nsas_address = 4\nserial = \"D\"\ncabled_to = \"B\"\n",
         8, "units[1].cabled_to", "the cabling runs in a circle: B -> C -> D -> B"},
        {"CabledToItself", kUnits + "cabled_to = \"B\"\n", 7, "units[1].cabled_to",
         "the cabling runs in a circle: B -> B"},
        {"DiskInUnknownUnit",
         kUnits + "[[disks]]\nport = \"sas20\"\nmodel = \"M\"\nfirmware = \"F\"\nserial = \"S\"\n"
                  "unit = \"Z\"\n",
         12, "disks[0].unit", "names no unit of the profile (found \"Z\")"},
        {"DuplicateDiskSlot",
         kUnits + "[[disks]]\nport = \"sas20\"\nmodel = \"M\"\nfirmware = \"F\"\nserial = \"S\"\n"
                  "unit = \"B\"\nslot = 2\n"
                  "[[disks]]\nport = \"sas21\"\nmodel = \"M\"\nfirmware = \"F\"\nserial = \"T\"\n"
                  "unit = \"B\"\nslot = 2\n",
         20, "disks[1].slot", "duplicate slot 2 of unit \"B\" (also disks[0].slot)"},
        {"DuplicateVolumePath",
         "[[volumes]]\npath = \"/volume1\"\n[[volumes]]\npath = \"/volume1\"\n", 4,
         "volumes[1].path", "duplicate volume path \"/volume1\" (also volumes[0].path)"},
        {"DuplicateScenarioName",
         "[[scenarios]]\nname = \"s\"\ncall = \"write\"\nfault = \"EIO\"\n"
         "[[scenarios]]\nname = \"s\"\ncall = \"fsync\"\nfault = \"EIO\"\n",
         6, "scenarios[1].name", "duplicate scenario name \"s\" (also scenarios[0].name)"},
        {"ActiveWithoutPeer", "\n[cluster]\nrole = \"active\"\n", 2, "cluster.peer",
         "required when role is \"active\""},
        {"ExpectedFirmwareOfUnknownUnit",
         kUnits + "[expect]\nunit_firmware = { A = \"0206\", Q = \"0206\" }\n", 8,
         "expect.unit_firmware.Q", "names no unit of the profile"},
        {"ExpectedFirmwareNotFourHexDigits",
         kUnits + "[expect]\nunit_firmware = { A = \"2.06\" }\n", 8, "expect.unit_firmware.A",
         "must be 4 hex digits (found \"2.06\")"},
        {"EmptyName", "name = \"\"\n", 1, "name", "must not be empty"},
        {"SyntaxErrorMissingValue", "name = \"x\"\n\nlanguage = \n", 3, "",
         "Error while parsing key-value pair: expected value, saw '\\n'"},
        {"SyntaxErrorRedefinedTable", "[model]\nname = \"a\"\n\n[model]\n", 4, "",
         "Error while parsing table header: cannot redefine existing table 'model'"},
    };
    return cases;
}

// googletest finds this by argument lookup, so it has to stay in the same namespace as BadCase.
// Without it, a failure would print the case as raw bytes instead of its name.
void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds nothing of its own; TEST_P needs a fixture class that carries the parameter type so that
// GetParam can return a BadCase.
class BadProfileTest : public testing::TestWithParam<BadCase> {};

// Runs once per entry of BadCases. The parts of the error are checked one by one and then the
// whole message, so a failure tells whether the place or just the wording is off. An exception of
// another type passes the catch and is reported by googletest as a failure.
TEST_P(BadProfileTest, IsRefusedWithFileLineAndKey) {
    const BadCase& c = GetParam();
    try {
        (void)ParseProfile(c.text, "profiles/bad.toml");
        // FAIL records the failure and returns from the test; it is not caught below. The whole
        // text is printed because the case name alone does not show what was accepted.
        FAIL() << "accepted:\n" << c.text;
    } catch (const ProfileError& e) {
        EXPECT_EQ(e.File(), "profiles/bad.toml");
        EXPECT_EQ(e.Line(), c.line);
        EXPECT_EQ(e.Key(), c.key);
        // The key and its colon drop out together when there is no key. A bad firmware gives
        // "profiles/bad.toml:7: units[1].firmware: must be 4 hex digits (found "205")", while a
        // syntax error goes straight from "profiles/bad.toml:3: " to the parser's text.
        const std::string key = c.key.empty() ? "" : c.key + ": ";
        EXPECT_EQ(std::string(e.what()),
                  "profiles/bad.toml:" + std::to_string(c.line) + ": " + key + c.what);
    }
}

// The lambda names each test after its case, for example
// Profile/BadProfileTest.IsRefusedWithFileLineAndKey/SlotNegative, so one case can be picked with
// a filter. By default googletest would number them, and the numbers would shift whenever a case
// is put in the middle of the table.
INSTANTIATE_TEST_SUITE_P(Profile, BadProfileTest, testing::ValuesIn(BadCases()),
                         [](const testing::TestParamInfo<BadCase>& info) {
                             return std::string(info.param.name);
                         });

// Without "bios_eunit" the BIOS answers yes on a model whose units hang on eSATA ports, no on a
// SAS model (its units are SAS ones) and on a model without eSATA ports.
TEST(ProfileTest, BiosAnswerDefaultsByKindOfModel) {
    struct Case {
        const char* model;
        uint32_t answer;
    };
    // The first three cases differ only in esataportcfg: "0x10" gives 1, while "0x0" and a missing
    // setting give 0, so the value counts and not merely the presence of the setting. The fourth
    // keeps "0x10" but supports "sas", which brings the answer back to 0. The last writes
    // bios_eunit = 3, which wins over the 1 that the ports would give.
    for (const Case& c : {
             Case{"[model]\nsupports = []\nsettings = { esataportcfg = \"0x10\" }\n", 1},
             Case{"[model]\nsupports = []\nsettings = { esataportcfg = \"0x0\" }\n", 0},
             Case{"[model]\nsupports = []\n", 0},
             Case{"[model]\nsupports = [\"sas\"]\nsettings = { esataportcfg = \"0x10\" }\n", 0},
             Case{
                 "[model]\nsupports = []\nbios_eunit = 3\nsettings = { esataportcfg = \"0x10\" }\n",
                 3},
         }) {
        // The five cases share one EXPECT line, so the trace puts the profile text into a failure
        // message to show which of them it was.
        SCOPED_TRACE(c.model);
        // The parsed profile is a temporary that lives to the end of this statement, which is long
        // enough for BiosEUnitAnswer to read its model.
        EXPECT_EQ(rehearse::BiosEUnitAnswer(ParseProfile(c.model, "profiles/m.toml").model),
                  c.answer);
    }
}

TEST(ProfileTest, MissingFileIsNamed) {
    // The scratch folder is asked for but nothing is written into it, so it is the file that is
    // missing and not the folder, and the path in the message is known in full.
    const std::string path = testbed::ScratchDir("missing") + "/no-such-profile.toml";
    try {
        (void)LoadProfile(path);
        FAIL() << "read a missing file";
    } catch (const ProfileError& e) {
        EXPECT_EQ(e.File(), path);
        EXPECT_EQ(e.Line(), 0);
        EXPECT_EQ(e.Key(), "");
        EXPECT_EQ(std::string(e.what()),
                  path + ":0: cannot read the profile: No such file or directory");
    }
}

// On Linux a folder can be opened for reading, and only the read that follows fails. The loader
// thus has to check the read as well as the open: if it took the folder for an empty file, the
// result would be a valid profile made of defaults, as EmptyProfileTakesTheDefaults shows.
TEST(ProfileTest, FolderIsNotAProfile) {
    const std::string dir = testbed::ScratchDir("folder");
    try {
        (void)LoadProfile(dir);
        FAIL() << "read a folder";
    } catch (const ProfileError& e) {
        EXPECT_EQ(std::string(e.what()), dir + ":0: cannot read the profile: Is a directory");
    }
}

}  // namespace
}  // namespace rehearse
