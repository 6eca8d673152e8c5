// An appliance profile of the rehearsal: one kind of appliance in the field, described in a TOML
// file, with what a rehearsal of a release on it is expected to show and the fault scenarios to
// rehearse on it as well.
//
// A profile is read whole and checked before anything is built: an unknown key, a value of the
// wrong type or out of range, or a missing required key is a ProfileError naming the file, the
// line and the key, and nothing runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rehearse {

// "FILE:LINE: KEY: what is wrong" (LINE 0 when the file has no line for it, such as a missing
// key; KEY is the dotted path, with [i] for array elements: "units[1].sas_address").
class ProfileError : public std::runtime_error {
  public:
    ProfileError(std::string file, int line, std::string key, const std::string& what);
    [[nodiscard]] const std::string& File() const { return file_; }
    [[nodiscard]] int Line() const { return line_; }
    [[nodiscard]] const std::string& Key() const { return key_; }

  private:
    std::string file_;
    int line_;
    std::string key_;
};

// [model]: what the appliance is and supports.
struct Model {
    std::string name = "NH620";                   // "upnpmodelname"
    std::string unique = "vexo_x86_demo";         // "unique" of the settings and version records
    std::string hwVersion = "VX-TB1";             // /proc/sys/kernel/vexo_hw_version
    std::vector<std::string> supports;            // "sas", "raid", ...: "support<x>=\"yes\""
    int sasEnclosureMax = 4;                      // "sas_enclosure_max" (SAS models)
    std::map<std::string, std::string> settings;  // further settings keys, verbatim
    std::string biosVersion = "BIOS-0012";        // the firmware's BIOS version
    // "bios_eunit": what the BIOS driver answers when asked whether the model can attach
    // expansion units (0 or 3: no, else yes); unset: BiosEUnitAnswer's default for the model.
    std::optional<std::uint32_t> biosEUnit;
};

// The BIOS driver's answer of the model: "bios_eunit" when given, else 1 (yes) on a model without
// "sas" whose settings give it eSATA ports ("esataportcfg" not 0), where its units hang, and 0
// (no) on the others.
[[nodiscard]] std::uint32_t BiosEUnitAnswer(const Model& model);

// [running]: the running system's version record ("/etc.defaults/VERSION").
struct Running {
    int major = 7;
    int minor = 1;
    int buildphase = 1;
    int buildnumber = 42218;
    std::string productversion;  // "" = "<major>.<minor>"
};

// [[packages]]: an installed package under /var/packages.
struct Package {
    std::string name;
    std::string version;            // "1.0-0100"
    std::string state = "enabled";  // "enabled" or "disabled"
};

// [[volumes]]: a data volume; the first one holds the update directory.
struct Volume {
    std::string path = "/volume1";  // "/volume<N>"
    std::uint64_t sizeMiB = 64;
    std::uint64_t freeMiB = 0;  // 0 = all of it free; else filled down to this
};

// [[disks]]: a disk not behind an expansion unit, or (with `unit`) one in a unit's slot.
struct Disk {
    std::string port;   // "sas<N>" internal bay, "sda" chipset disk, "nvc<N>" M.2 slot
    std::string maker;  // vendor field ("ATA" for SATA disks)
    std::string model;
    std::string firmware;
    std::string serial;
    std::string bus = "sata";  // "sata" or "sas"
    std::string unit;          // "" or the serial of the unit it sits in
    int slot = 0;              // its slot in that unit
};

// A secondary expander of a unit.
struct Secondary {
    std::string model;
    std::string firmware;
    std::uint64_t sasAddress = 0;
    std::string serial;
};

// [[units]]: an expansion unit.
struct Unit {
    std::string model = "KE140";
    std::string firmware = "0205";
    std::uint64_t sasAddress = 0;
    std::string serial;
    std::vector<Secondary> secondaries;
    std::string cabledTo = "host6";  // an HBA "host<N>" or the serial of the unit it hangs on
    bool refusesDownload = false;    // answers the firmware download with a check condition
};

// [cluster]
struct Cluster {
    std::string role = "none";  // "none", "active" or "passive"
    std::string peer;           // the peer's replication address, e.g. "169.254.1.2"
};

// What a rehearsal (or a scenario) is expected to show; unset = not checked.
struct Expect {
    std::optional<std::string> precheck;  // "passes", "informs", "blocks"
    std::optional<std::string> update;    // "succeeds", "fails", "not-run"
    std::optional<int> updateExit;        // the update run's exit status
    std::optional<std::string> bootSet;   // "new" or "old": the set on the boot partition after
    std::map<std::string, std::string> unitFirmware;  // unit serial -> firmware after a reset
    std::vector<std::string> logLines;                // system-log texts that must appear
};

// [[scenarios]]: the update run again with one fault injected at one write-side call.
struct Scenario {
    std::string name;
    std::string call;    // trapped call name: "openat", "write", "renameat2", ...
    std::string path;    // the call's path ends with this ("" = any)
    int occurrence = 1;  // the N-th matching call
    std::string fault;   // "EIO", "ENOSPC", "EROFS" or "KILL"
    Expect expect;
};

struct Profile {
    std::string file;  // the file it was read from
    std::string name;  // "name", or the file's stem
    std::string description;
    std::string language = "enu";  // "enu" or "ger": the texts of the verdict
    Model model;
    Running running;
    std::vector<Package> packages;
    std::vector<Volume> volumes = {Volume{}};
    std::vector<Disk> disks;
    std::vector<Unit> units;
    Cluster cluster;
    std::string vault = "none";  // "none", "legacy" or "current"
    Expect expect;
    std::vector<Scenario> scenarios;
};

// Reads and checks a profile file. Throws ProfileError.
[[nodiscard]] Profile LoadProfile(const std::string& path);
// Parses profile text as if read from FILE (for tests and the fuzz target). Throws ProfileError.
[[nodiscard]] Profile ParseProfile(std::string_view text, const std::string& file);

}  // namespace rehearse
