// Emulated SAS topology for the appliance testbed: HBAs, expanders (each with its SES device),
// disks and cabling described in a small structure, laid out as the kernel would show them in the
// appliance's /sys and /dev, and an emulator that answers the program's ioctl(SG_IO) calls on the
// SES nodes (/dev/sgN: WRITE BUFFER) and on the expanders' bsg nodes (/dev/bsg/<expander>: SMP
// DISCOVER LIST), and on the disks' block nodes (/dev/sda, /dev/sas12: INQUIRY, unit serial page,
// ATA PASS-THROUGH IDENTIFY DEVICE).
//
// The program is not changed for tests: a run started with RunOptions::seccompListener set gets a
// seccomp filter (installed just before exec, or before the body) that turns every
// ioctl(fd, SG_IO, ...) into a user notification; the emulator reads the request from the
// process's memory, answers as the device would and writes the reply back.
//
// Phy convention shared by the layout, the emulator and the enclosure library's model tables:
//   expansion-unit masters: phys 0-3 wide port 1 (up-link), phys 4-7 wide port 2 (down-link),
//   on four-port models phys 8-11 wide port 3 (up-link) and 12-15 wide port 4 (down-link);
//   disk slot s on phy 16 + s; the expander's own virtual SES phy right after the last slot.
//   HBA: phys 0-3 its wide port 1 (down-link), phys 4-7 wide port 2.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct seccomp_notif;

namespace testbed {
class Appliance;
}

namespace testbed::sas {

inline constexpr int kSgMajor = 21;

// One DISCOVER LIST descriptor of an expander.
struct Phy {
    int index = 0;            // phy identifier (its position in the response)
    uint64_t attached = 0;    // attached SAS address, 0 = nothing attached
    int attachedPhy = 0;      // phy identifier on the attached device
    int deviceType = 0;       // 0 none, 1 end device, 2 expander, 3 fan-out expander
    int functionResult = 0;   // descriptor byte 1: 0, or 0x10 / 0x16 for a vacant phy
    bool virtualPhy = false;  // descriptor byte 6 = 0x80: the expander's own SES target
};

enum class DiskBus {
    kSata,  // behind the kernel's ATA translation: vendor "ATA", identity from IDENTIFY DEVICE
    kSas,   // a SCSI disk: firmware from the standard INQUIRY, serial from VPD page 0x80
};

// What a disk answers and shows: its identity, its sysfs files and its injected failures.
struct DiskSpec {
    std::string name;            // block device name: "sda", "sas12", "sysd1" ("" behind an
                                 // expander: "sas<id>")
    std::string vendor = "ATA";  // vendor field; sysfs shows it padded to 8 ("ATA     ")
    std::string model;           // model; sysfs shows it padded to 16 (never cut)
    std::string firmware;        // firmware revision (a SAS disk's INQUIRY revision: 4 bytes)
    std::string serial;
    DiskBus bus = DiskBus::kSata;
    uint64_t sizeBytes = 4ULL << 40;
    bool identifySignature = true;  // IDENTIFY byte 510 = 0xA5 with the checksum in byte 511
    bool badChecksum = false;       // with the signature: checksum off by one
    std::string cacheVendor;        // "/run/vexostorage/disks/<name>/vendor" content, "" = none
    int host = -1;                  // an internal disk on that HBA ("hostH"); -1: on the
                                    // chipset's own controller (a plain pci path)
};
using BlockDisk = DiskSpec;

// A disk behind an expander: "block:sas<id>" in sysfs, attached on a phy of the expander.
struct Disk {
    int id = 0;            // disk identifier (sas<id>)
    uint64_t address = 0;  // SAS address of the disk
    int phy = 0;           // expander phy it hangs on
    DiskSpec identity{};   // what the disk answers (name and bus are taken as "sas<id>" and SAS
                           // when the name is empty)
};

// The identity of a disk behind an expander with its name and bus filled in.
[[nodiscard]] DiskSpec EffectiveIdentity(const Disk& disk);
// The four-character revision a disk shows in sysfs and in its standard INQUIRY data.
[[nodiscard]] std::string DiskRevision(const DiskSpec& d);

struct Expander {
    std::string name;  // sysfs name "expander-H:N"
    std::string vendor = "Corvanta";
    std::string product;     // product_id, e.g. "KE140" (model name "Corvanta-KE140")
    std::string productRev;  // running firmware as product_rev shows it, e.g. "0205"
    uint64_t sasAddress = 0;
    std::string upstream;           // what it hangs on: an HBA "hostH" or an expander's name
    std::vector<int> upstreamPhys;  // phys of the upstream device that the cable uses
    std::vector<int> ownUpPhys;     // own phys that the cable uses
    std::string sg;                 // SES node name "sgN"; "" = no SES device behind it
    int sgMinor = 0;
    std::string serial;     // unit serial number sg_vpd reports for /dev/<sg>; "" = none
    std::vector<Phy> phys;  // DISCOVER LIST answer (filled by Topology::Finish)
    std::vector<Disk> disks;
};

struct Hba {
    int host = 6;             // SCSI host number: "host6"
    uint64_t sasAddress = 0;  // host_sas_address
    std::string boardName;    // /sys/class/scsi_host/hostH/board_name
};

struct Topology {
    std::vector<Hba> hbas;
    std::vector<Expander> expanders;
    std::vector<DiskSpec> disks;  // disks not behind an expander (internal, system disk)

    // Adds an HBA "hostH" unless it is there already.
    Hba& AddHba(int host);
    // Every disk of the topology (these and the ones behind expanders) with its effective name
    // and bus.
    [[nodiscard]] std::vector<DiskSpec> AllDisks() const;

    // Adds an expansion unit with its master expander "expander-H:N" (N = next free number of
    // host H), hanging on `upstream` (an HBA "hostH" or an expander name) with a 4-phy cable from
    // the upstream's down-link port to the unit's up-link port; SES node sg<next>, serial given.
    Expander& AddUnit(std::string_view product, std::string_view productRev, uint64_t sasAddress,
                      std::string_view upstream, std::string_view serial);
    // Adds a secondary expander behind `master` (same unit).
    Expander& AddSecondary(std::string_view master, std::string_view product,
                           std::string_view productRev, uint64_t sasAddress,
                           std::string_view serial);
    // Fills every expander's phys from the cabling, disks and its virtual SES phy (explicitly
    // set phys are kept). Called by LayOut.
    void Finish();
    [[nodiscard]] Expander* Find(std::string_view nameOrSg);
};

// Writes the topology into the appliance: sysfs (sas_host, scsi_host, sas_expander, sas_device,
// bsg, the port/end_device/target/enclosure/scsi_generic chain, block devices behind expanders,
// product_rev, vendor_id, product_id, sas_address; every disk's /sys/block/<name> with
// device/vendor, device/model, device/rev, size and dev), the device nodes /dev/sgN,
// /dev/bsg/<expander> and /dev/<disk>, the storage service's vendor cache files and the sg_vpd
// stand-in's answers. Replaces an earlier layout.
void LayOut(Appliance& app, Topology& topo);
// The sysfs part alone (LayOut calls it).
void LayOutSysfs(Appliance& app, const Topology& topo);

// A firmware image for tests: a header carrying VERSION (4 hex digits, e.g. "0206") then filler
// up to `size` bytes. ImageVersion gives the version of such an image, "" for another one.
[[nodiscard]] std::string MakeFirmwareImage(std::string_view version, std::size_t size = 4096);
[[nodiscard]] std::string ImageVersion(std::string_view image);

enum class SesFault {
    kNone,
    kNotReady,        // CHECK CONDITION, NOT READY
    kIllegalRequest,  // ILLEGAL REQUEST, invalid field in CDB
    kUnitAttention,   // UNIT ATTENTION
    kInvalidOpcode,   // ILLEGAL REQUEST, invalid command operation code
    kAborted,         // ABORTED COMMAND
    kTransportError,  // host status DID_ERROR
};

enum class SmpFault {
    kNone,
    kTransportError,  // transport status set
    kWrongFrameType,  // byte 0 not 0x41
    kWrongFunction,   // byte 1 not 0x20
    kFunctionResult,  // byte 2 = the injected code
    kShortResponse,   // fewer than 4 bytes
    kIoctlFails,      // the ioctl itself fails (EIO)
};

enum class DiskFault {
    kNone,
    kInquiryCheckCondition,  // INQUIRY (standard or VPD) answers CHECK CONDITION, NOT READY
    kIdentifyAborted,        // ATA PASS-THROUGH answers ABORTED COMMAND with the ATA error ABRT
    kIoctlError,             // the SG_IO ioctl fails (EIO) before the disk sees it
};

// One command a disk node received (also the ones answered with a failure).
struct DiskCommand {
    std::string device;   // "/dev/sda"
    int opcode = 0;       // CDB byte 0: 0x12 INQUIRY, 0x85 / 0xA1 ATA PASS-THROUGH, ...
    int page = -1;        // INQUIRY: the VPD page asked for, -1 for standard data
    int ataCommand = -1;  // ATA PASS-THROUGH: the ATA command (0xEC IDENTIFY DEVICE)
    bool v4 = false;      // sent with sg_io_v4
    bool good = false;    // answered GOOD
};

// One WRITE BUFFER the emulator received.
struct SesWrite {
    std::string device;    // "/dev/sg5"
    std::string expander;  // expander owning that SES node
    int mode = 0;
    int bufferId = 0;
    uint32_t offset = 0;
    uint32_t length = 0;  // parameter list length in the CDB
    std::string data;     // data-out
    unsigned timeoutMs = 0;
    bool accepted = false;  // answered GOOD
};

class Emulator {
  public:
    explicit Emulator(Topology topo);
    ~Emulator();  // waits for every served run to end
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    // Put into RunOptions::seccompListener: serves the run's SG_IO calls until it ends.
    [[nodiscard]] std::function<void(int)> Listener();
    // Answers one SG_IO notification of a listener served elsewhere (testbed/trap.h): what the
    // ioctl returns, or -errno. The caller sends the answer.
    [[nodiscard]] int Answer(const ::seccomp_notif& n, int listener);

    // Faults for the next `count` commands to that SES node ("sgN") / expander ("expander-H:N").
    void InjectSes(std::string_view sg, SesFault fault, int count = 1);
    void InjectSmp(std::string_view expander, SmpFault fault, int count = 1, int code = 0);
    // The next `count` SG_IO calls on that SES node ("sgN") fail as ioctl calls with errno `err`
    // before the device sees them (no SesWrite is recorded); sg3_utils then reports an
    // operating-system error. Note that a transport error
    // (SesFault::kTransportError) alone makes sg3_utils' WRITE BUFFER call return 0.
    void InjectSesIoctlFailure(std::string_view sg, int err = 5 /* EIO */, int count = 1);

    // Faults for the next `count` commands of that kind to the disk "<name>" (an ioctl error
    // counts any SG_IO call; an INQUIRY fault INQUIRY commands; an identify fault ATA
    // PASS-THROUGH commands).
    void InjectDisk(std::string_view name, DiskFault fault, int count = 1);
    [[nodiscard]] std::vector<DiskCommand> DiskCommands() const;
    // Commands that reached the disk "<name>" ("" = every disk).
    [[nodiscard]] int DiskCommandCount(std::string_view name = {}) const;

    [[nodiscard]] std::vector<SesWrite> Writes() const;
    [[nodiscard]] int SmpRequests() const;                     // DISCOVER LIST requests served
    [[nodiscard]] std::vector<std::string> SmpFrames() const;  // request bytes as received
    // Image stored per expander and buffer ID ("" when none).
    [[nodiscard]] std::string Stored(std::string_view expander, int bufferId) const;
    // Simulated reset: every expander whose buffer 0 holds an image of MakeFirmwareImage now
    // shows that version in its product_rev.
    void Reset(Appliance& app);
    [[nodiscard]] const Topology& topology() const { return topo_; }

  private:
    struct State;
    Topology topo_;
    std::unique_ptr<State> st_;
};

}  // namespace testbed::sas
