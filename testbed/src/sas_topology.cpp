// Emulated SAS topology: building the description and laying it out in the appliance's sysfs.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/appliance.h"
#include "testbed/sas.h"

namespace testbed::sas {
namespace {

namespace fs = std::filesystem;

// Each HBA gets this many phy directories. FreeDownPhys hands them out in two blocks of four,
// starting at 0 and 4, so a host takes two expander cables.
constexpr int kHbaPhys = 8;
// Slot phys start here. Finish reports a gap below this number as vacant and a gap from here up as
// a phy that does not exist.
constexpr int kFirstDiskPhy = 16;
constexpr int kVacant = 0x16;     // phy vacant
constexpr int kNoSuchPhy = 0x10;  // phy does not exist
constexpr int kBsgMajor = 246;
constexpr uint64_t kSesTargetOffset = 0x3E;  // SES target address = expander address + this
// The host number is added to this, so host2 ends in 02 and no two HBAs share an address.
constexpr uint64_t kHbaBaseAddress = 0x500605b000000000ULL;
// The disk's position in the topology's whole disk list is added, not its position on one host,
// which keeps the addresses distinct across HBAs.
constexpr uint64_t kHbaDiskBaseAddress = 0x5000c50000a00000ULL;

// Disk and cache slots of an expander's model ("vendor-product"); its virtual SES phy sits right
// after the last slot. Secondary expanders carry 20 slots each.
[[nodiscard]] int SlotCount(const Expander& e) {
    // Two full names give 24 slots and three prefixes give 20; everything else falls back to 12.
    // Finish therefore puts the SES phy at 40, 36 or 28.
    const std::string model = e.vendor + "-" + e.product;
    if (model == "Corvanta-KE240" || model == "Corvanta-KF_9_10") return 24;
    for (std::string_view secondary : {"MXQ9 Edge-", "Corvanta-NH550_S", "Corvanta-KE600_S"})
        if (model.starts_with(secondary)) return 20;
    return 12;
}

[[nodiscard]] std::string Hex16(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "0x%016" PRIx64 "\n", v);
    return buf;
}

// Host number of "hostH" or "expander-H:N"; -1 when the name is neither.
[[nodiscard]] int HostOf(std::string_view name) {
    int h = -1;
    // The copy provides the terminating NUL that sscanf needs and a string_view does not promise.
    std::string s(name);
    if (std::sscanf(s.c_str(), "host%d", &h) == 1 ||
        std::sscanf(s.c_str(), "expander-%d:", &h) == 1)
        return h;
    return -1;
}

[[nodiscard]] bool IsHost(std::string_view name) {
    return name.starts_with("host");
}

// The four phys of the upstream device that the next cable of `upstream` uses.
[[nodiscard]] std::vector<int> FreeDownPhys(const Topology& topo, std::string_view upstream) {
    // Phys already taken on this device, gathered from every expander that names it as upstream,
    // including those AddSecondary has moved.
    std::vector<int> used;
    for (const auto& e : topo.expanders)
        if (e.upstream == upstream)
            used.insert(used.end(), e.upstreamPhys.begin(), e.upstreamPhys.end());
    // A host offers phys 0-3 and 4-7. An expander offers 4-7 and 12-15, because its own up-link
    // takes 0-3 and its slots begin at 16. The third cable on either one throws.
    const std::vector<int> starts =
        IsHost(upstream) ? std::vector<int>{0, 4} : std::vector<int>{4, 12};
    for (int start : starts) {
        // Cables take whole blocks of four, so testing the first phy of a block is enough to know
        // that the block is free.
        if (std::find(used.begin(), used.end(), start) == used.end())
            return {start, start + 1, start + 2, start + 3};
    }
    throw std::runtime_error("testbed: no free down-link port on " + std::string(upstream));
}

// The SCSI device files of a disk as the kernel shows them: vendor padded to 8, model to 16,
// revision 4 wide.
[[nodiscard]] std::string Padded(std::string_view s, std::size_t width) {
    std::string out(s);
    // A longer string passes through uncut; a caller that needs an exact width has to shorten it
    // first, as DiskRevision does.
    if (out.size() < width) out.append(width - out.size(), ' ');
    return out;
}

// Where a block device's name leads: the letter index of an "sd" name, else its position.
[[nodiscard]] std::string DevNumbers(const DiskSpec& d, std::size_t position) {
    // Letters count in base 26 without a zero digit: "sda" is 0, "sdz" is 25 and "sdaa" is (0 + 1)
    // * 26 + 0 = 26. It stays -1 for other names.
    int index = -1;
    if (d.name.starts_with("sd"))
        for (std::size_t i = 2; i < d.name.size() && d.name[i] >= 'a' && d.name[i] <= 'z'; ++i)
            index = (index + 1) * 26 + (d.name[i] - 'a');
    // Major 8 holds 16 disks of 16 minors each, so "sdb" gives 8:16 and "sdp" gives 8:240. From
    // "sdq" on, and for names without "sd", the position becomes the minor of major 259.
    if (index >= 0 && index < 16) return "8:" + std::to_string(16 * index) + "\n";
    return "259:" + std::to_string(position) + "\n";
}

// The part of the layout that writes files and links through the appliance's host path.
class SysfsWriter {
  public:
    explicit SysfsWriter(Appliance& app) : app_(app) {}

    void Dir(const std::string& inside) { fs::create_directories(app_.HostPath(inside)); }
    void File(const std::string& inside, std::string_view content) {
        app_.WriteFile(inside, content);
    }
    // A relative link at `link` to `target` (both absolute inside the appliance).
    void Link(const std::string& link, const std::string& target) {
        // The link text is made relative so that it leads to the same place whether it is followed
        // from the host or from inside the appliance, whose root differs. /sys/class/block/sda,
        // for example, gets a target starting with ../../devices.
        fs::path l(link);
        Dir(l.parent_path().string());
        fs::path rel = fs::path(target).lexically_relative(l.parent_path());
        // Creating a symlink fails if the name exists, so an earlier link goes first. The error
        // code keeps a failed removal from throwing here; the creation below would then report it.
        std::error_code ec;
        fs::remove(app_.HostPath(link), ec);
        fs::create_symlink(rel, app_.HostPath(link));
    }
    // A class device dir `dir`/<cls>/<name> and its link /sys/class/<cls>/<name>; `device` points
    // back at `dir`.
    std::string ClassDev(const std::string& dir, const std::string& cls, const std::string& name) {
        // This directory is returned so that the caller can put the attribute files in it; they
        // are then visible through the class link as well.
        std::string d = dir + "/" + cls + "/" + name;
        Dir(d);
        Link(d + "/device", dir);
        Link("/sys/class/" + cls + "/" + name, d);
        return d;
    }
    void Remove(const std::string& inside) { app_.Remove(inside); }

  private:
    Appliance& app_;
};

// The block device of a disk below its SCSI device dir `scsi`, with the device's identity files.
void BlockDevice(SysfsWriter& w, const std::string& scsi, const DiskSpec& d, std::size_t position) {
    w.File(scsi + "/vendor", Padded(d.vendor, 8) + "\n");
    w.File(scsi + "/model", Padded(d.model, 16) + "\n");
    w.File(scsi + "/rev", DiskRevision(d) + "\n");
    std::string blk = scsi + "/block/" + d.name;
    w.Dir(blk);
    w.Link(blk + "/device", scsi);
    w.Link(scsi + "/block:" + d.name, blk);
    w.Link("/sys/class/block/" + d.name, blk);
    w.Link("/sys/block/" + d.name, blk);
    // The size file counts 512-byte sectors whatever the disk's own block size, and a remainder is
    // dropped: 1048576 bytes become 2048.
    w.File(blk + "/size", std::to_string(d.sizeBytes / 512) + "\n");
    w.File(blk + "/dev", DevNumbers(d, position));
}

// Lays out one end device (SES target or disk) in port-<id>/end_device-<id>/target<id>/<id>:0
// under `parent` (target<target>/<target>:0 when `target` is given); returns the SCSI device dir.
std::string EndDevice(SysfsWriter& w, const std::string& parent, const std::string& id,
                      uint64_t address, const std::string& target = {}) {
    // Port and end device are named by the id, while the SCSI part may need a longer number. A
    // disk behind an expander has id "0:1:3" and lands in target0:1:3/0:1:3:0; a disk directly on
    // an HBA has id "0:2" and passes "0:0:2" as target.
    std::string port = parent + "/port-" + id;
    std::string end = port + "/end_device-" + id;
    w.Dir(end);
    std::string sd = w.ClassDev(end, "sas_device", "end_device-" + id);
    w.File(sd + "/sas_address", Hex16(address));
    const std::string& tgt = target.empty() ? id : target;
    std::string scsi = end + "/target" + tgt + "/" + tgt + ":0";
    w.Dir(scsi);
    w.File(scsi + "/sas_address", Hex16(address));
    return scsi;
}

// Writes one expander and, by recursion, everything cabled behind it, nesting each child's
// directory in a port of its parent. INDEX is the expander's position in the topology and serves
// as its bsg minor, so it must be unique across all hosts. The upstream names must not form a
// loop, or the recursion would not end.
void LayOutExpander(SysfsWriter& w, const Topology& topo, const Expander& e, const std::string& dir,
                    int index) {
    w.Dir(dir);
    std::string se = w.ClassDev(dir, "sas_expander", e.name);
    w.File(se + "/vendor_id", e.vendor + "\n");
    w.File(se + "/product_id", e.product + "\n");
    w.File(se + "/product_rev", e.productRev + "\n");
    std::string sd = w.ClassDev(dir, "sas_device", e.name);
    w.File(sd + "/sas_address", Hex16(e.sasAddress));
    std::string bsg = w.ClassDev(dir, "bsg", e.name);
    w.File(bsg + "/dev", std::to_string(kBsgMajor) + ":" + std::to_string(index) + "\n");

    // The name has to start with "expander-"; "expander-0:1" leaves "0:1", the prefix of every
    // port and target id below.
    std::string id = e.name.substr(std::string_view("expander-").size());  // "H:N"
    // One counter runs through child expanders, then the SES target, then disks, so ids never
    // collide. With one child, expander-0:0 has its child on port-0:0:0, SES on port-0:0:1 and its
    // first disk on port-0:0:2.
    int port = 0;
    // Downstream expanders, in topology order.
    for (std::size_t i = 0; i < topo.expanders.size(); ++i) {
        const Expander& d = topo.expanders[i];
        if (d.upstream != e.name) continue;
        std::string p = dir + "/port-" + id + ":" + std::to_string(port++);
        // The child's place in the whole list is passed on, not its port number, which would
        // repeat between expanders.
        LayOutExpander(w, topo, d, p + "/" + d.name, static_cast<int>(i));
    }
    // Without an sg name there is no SES target or enclosure, and the disks' port numbers start
    // one lower.
    if (!e.sg.empty()) {
        std::string tid = id + ":" + std::to_string(port++);
        // Finish gives the virtual SES phy this same address, which is how the phy table and the
        // sysfs tree agree on the target.
        std::string scsi = EndDevice(w, dir, tid, e.sasAddress + kSesTargetOffset);
        std::string enc = scsi + "/enclosure/" + tid + ":0";
        w.Dir(enc);
        w.Link(enc + "/device", scsi);
        w.Link("/sys/class/enclosure/" + tid + ":0", enc);
        std::string sg = w.ClassDev(scsi, "scsi_generic", e.sg);
        w.File(sg + "/dev", std::to_string(kSgMajor) + ":" + std::to_string(e.sgMinor) + "\n");
    }
    for (const Disk& disk : e.disks) {
        std::string tid = id + ":" + std::to_string(port++);
        std::string scsi = EndDevice(w, dir, tid, disk.address);
        // Directly attached disks pass their list position, so adding 100 keeps the 259 minors
        // apart while there are fewer than 100 of them: disk 7 becomes sas7 with 259:107.
        BlockDevice(w, scsi, EffectiveIdentity(disk), 100 + static_cast<std::size_t>(disk.id));
    }
}

}  // namespace

DiskSpec EffectiveIdentity(const Disk& disk) {
    DiskSpec d = disk.identity;
    // An empty name marks a disk without an identity of its own; it gets a name from its id and
    // the SAS bus. A named identity is returned unchanged.
    if (d.name.empty()) {
        d.name = "sas" + std::to_string(disk.id);
        d.bus = DiskBus::kSas;
    }
    return d;
}

std::string DiskRevision(const DiskSpec& d) {
    // A SATA firmware of "ABCD1234" gives "1234", but "ABCD" followed by four blanks gives "ABCD".
    // On another bus the first four characters count, and a shorter string is filled up with
    // blanks.
    std::string_view fw = d.firmware;
    // The ATA translation shows the last four of the eight firmware characters unless blank.
    if (d.bus == DiskBus::kSata && fw.size() > 4 &&
        fw.substr(4).find_first_not_of(' ') != std::string_view::npos)
        fw = fw.substr(4);
    return Padded(fw.substr(0, std::min<std::size_t>(fw.size(), 4)), 4);
}

// Adds an expander behind a host or an existing expander and picks its name, sg node and cable
// phys. Use the returned reference before adding another unit, since a push can move the elements.
Expander& Topology::AddUnit(std::string_view product, std::string_view productRev,
                            uint64_t sasAddress, std::string_view upstreamName,
                            std::string_view serial) {
    const std::string upstream(upstreamName);  // may name an element that the push below moves
    int host = HostOf(upstream);
    if (host < 0) throw std::runtime_error("testbed: bad upstream " + upstream);
    // A host is created on first mention, whereas an upstream expander must already exist. This
    // order of building also keeps the upstream names free of loops.
    if (IsHost(upstream)) AddHba(host);
    if (!IsHost(upstream) && !Find(upstream))
        throw std::runtime_error("testbed: no expander " + upstream);
    // Expander numbers count per host, sg numbers over all hosts. With expander-0:0 on sg1 and
    // expander-1:0 on sg2, the next unit on host0 becomes expander-0:1 on sg3. Both take the
    // highest number in use plus one, not a count, so gaps cause no duplicates.
    int next = 0;
    int sg = 1;
    for (const auto& e : expanders) {
        if (HostOf(e.name) == host) {
            int n = -1;
            std::sscanf(e.name.c_str(), "expander-%*d:%d", &n);
            next = std::max(next, n + 1);
        }
        if (!e.sg.empty()) sg = std::max(sg, e.sgMinor + 1);
    }
    Expander e;
    e.name = "expander-" + std::to_string(host) + ":" + std::to_string(next);
    e.product = product;
    e.productRev = productRev;
    e.sasAddress = sasAddress;
    e.upstream = upstream;
    // This runs before the push, so the new unit does not count as a user of its own phys, and a
    // full upstream throws with no expander added.
    e.upstreamPhys = FreeDownPhys(*this, upstream);
    e.ownUpPhys = {0, 1, 2, 3};
    e.sg = "sg" + std::to_string(sg);
    e.sgMinor = sg;
    e.serial = serial;
    expanders.push_back(std::move(e));
    return expanders.back();
}

Hba& Topology::AddHba(int host) {
    // Asking again for the same host returns the existing HBA, which lets AddUnit and Finish call
    // this without checking first.
    for (auto& h : hbas)
        if (h.host == host) return h;
    Hba h;
    h.host = host;
    h.sasAddress = kHbaBaseAddress + static_cast<uint64_t>(host);
    h.boardName = "SAS9300-8e";
    hbas.push_back(h);
    return hbas.back();
}

// Direct disks come first, then those of each expander in topology order, with default names
// filled in for disks that have no identity.
std::vector<DiskSpec> Topology::AllDisks() const {
    std::vector<DiskSpec> all(disks.begin(), disks.end());
    for (const auto& e : expanders)
        for (const auto& d : e.disks) all.push_back(EffectiveIdentity(d));
    return all;
}

Expander& Topology::AddSecondary(std::string_view masterName, std::string_view product,
                                 std::string_view productRev, uint64_t sasAddress,
                                 std::string_view serial) {
    // Copied because the name may view an element of expanders, which AddUnit can move before it
    // is used again below.
    const std::string master(masterName);
    Expander& e = AddUnit(product, productRev, sasAddress, master, serial);
    // A secondary hangs on the master's port 4 phys (unused on the models that carry secondaries).
    if (!IsHost(master)) e.upstreamPhys = {12, 13, 14, 15};
    return e;
}

// Completes each expander's phy table from the cables and disks. Call it once the topology is
// whole: entries already in a table win over computed ones, so after a first run even the filler
// entries stay and units added later would not replace them.
void Topology::Finish() {
    // A negative host means the chipset's controller, which needs no HBA. LayOutSysfs throws for a
    // disk whose HBA is absent, so the missing ones are made here.
    for (const auto& d : disks)
        if (d.host >= 0) AddHba(d.host);
    std::map<std::string, uint64_t> addressOf;
    for (const auto& h : hbas) addressOf["host" + std::to_string(h.host)] = h.sasAddress;
    for (const auto& e : expanders) addressOf[e.name] = e.sasAddress;

    for (auto& e : expanders) {
        std::map<int, Phy> phys;
        for (const auto& p : e.phys) phys[p.index] = p;
        // The first entry for an index stays. Phys given by hand therefore beat cables, cables
        // beat disks, and the fillers at the end take only what is left.
        auto add = [&](Phy p) { phys.try_emplace(p.index, p); };
        // Up-link cable.
        auto up = addressOf.find(e.upstream);
        // Own and upstream phys are paired by position: phy 0 here meets the first upstream phy,
        // such as 4. An upstream without a known address adds no entries.
        for (std::size_t i = 0; i < e.ownUpPhys.size() && up != addressOf.end(); ++i) {
            Phy p;
            p.index = e.ownUpPhys[i];
            p.attached = up->second;
            p.attachedPhy = i < e.upstreamPhys.size() ? e.upstreamPhys[i] : 0;
            // Type 1 is an end device, which covers HBAs, disks and the SES target; type 2 is an
            // expander.
            p.deviceType = IsHost(e.upstream) ? 1 : 2;
            add(p);
        }
        // Down-link cables to the expanders behind it.
        for (const auto& d : expanders) {
            if (d.upstream != e.name) continue;
            for (std::size_t i = 0; i < d.upstreamPhys.size(); ++i) {
                Phy p;
                p.index = d.upstreamPhys[i];
                p.attached = d.sasAddress;
                p.attachedPhy = i < d.ownUpPhys.size() ? d.ownUpPhys[i] : 0;
                p.deviceType = 2;
                add(p);
            }
        }
        for (const auto& disk : e.disks) {
            Phy p;
            p.index = disk.phy;
            p.attached = disk.address;
            p.deviceType = 1;
            add(p);
        }
        const int ses = kFirstDiskPhy + SlotCount(e);
        {
            Phy p;
            p.index = ses;
            p.attached = e.sasAddress + kSesTargetOffset;
            p.deviceType = 1;
            p.virtualPhy = true;
            add(p);
        }
        // The SES phy was just added, so the map is not empty. A phy given by hand beyond it
        // extends the table.
        const int last = std::max(ses, phys.rbegin()->first);
        for (int i = 0; i <= last; ++i) {
            Phy p;
            p.index = i;
            // With 12 slots, disks on 16 and 17 and nothing cabled below, phys 4-15 read as
            // vacant, 18-27 as not existing, and 28 is the SES phy.
            p.functionResult = i < kFirstDiskPhy ? kVacant : kNoSuchPhy;
            add(p);
        }
        e.phys.clear();
        for (auto& [idx, p] : phys) e.phys.push_back(p);
    }
}

Expander* Topology::Find(std::string_view nameOrSg) {
    // The test for an empty sg keeps an empty query from matching a unit that has no sg node.
    for (auto& e : expanders)
        if (e.name == nameOrSg || (!e.sg.empty() && e.sg == nameOrSg)) return &e;
    return nullptr;
}

void LayOutSysfs(Appliance& app, const Topology& topo) {
    SysfsWriter w(app);
    // The old tree goes first, so devices and class links of an earlier topology do not linger
    // beside the new ones.
    for (const char* old : {"/sys/devices/pci0000:00", "/sys/class/scsi_host",
                            "/sys/class/sas_host", "/sys/class/sas_phy", "/sys/class/sas_expander",
                            "/sys/class/sas_device", "/sys/class/bsg", "/sys/class/enclosure",
                            "/sys/class/scsi_generic", "/sys/class/block", "/sys/block"})
        w.Remove(old);
    // The class directories are made even when nothing will be linked in them, so listing a class
    // without devices finds an empty directory.
    for (const char* cls : {"scsi_host", "sas_host", "sas_phy", "sas_expander", "sas_device", "bsg",
                            "enclosure", "scsi_generic", "block"})
        w.Dir(std::string("/sys/class/") + cls);
    w.Dir("/sys/block");

    for (std::size_t hi = 0; hi < topo.hbas.size(); ++hi) {
        const Hba& h = topo.hbas[hi];
        char pci[96];
        // Counting starts at 1 and is in hex: the first HBA sits at 0000:00:01.0/0000:01:00.0, the
        // tenth uses 0a.
        std::snprintf(pci, sizeof(pci), "/sys/devices/pci0000:00/0000:00:%02zx.0/0000:%02zx:00.0",
                      hi + 1, hi + 1);
        const std::string hn = "host" + std::to_string(h.host);
        const std::string dir = std::string(pci) + "/" + hn;
        w.Dir(dir);
        std::string sh = w.ClassDev(dir, "scsi_host", hn);
        w.File(sh + "/board_name", h.boardName + "\n");
        w.File(sh + "/host_sas_address", Hex16(h.sasAddress));
        w.ClassDev(dir, "sas_host", hn);
        for (int k = 0; k < kHbaPhys; ++k) {
            std::string pn = "phy-" + std::to_string(h.host) + ":" + std::to_string(k);
            std::string phy = w.ClassDev(dir + "/" + pn, "sas_phy", pn);
            w.File(phy + "/sas_address", Hex16(h.sasAddress));
            w.File(phy + "/phy_identifier", std::to_string(k) + "\n");
        }
        // Expanders and direct disks of this host draw from one counter, so their port names stay
        // distinct.
        int port = 0;
        for (std::size_t i = 0; i < topo.expanders.size(); ++i) {
            const Expander& e = topo.expanders[i];
            if (e.upstream != hn) continue;
            std::string p = dir + "/port-" + std::to_string(h.host) + ":" + std::to_string(port++);
            w.Dir(p);
            // The port links to each of the four HBA phys its cable occupies, which shows it as a
            // wide port.
            for (int k : e.upstreamPhys) {
                std::string pn = "phy-" + std::to_string(h.host) + ":" + std::to_string(k);
                w.Link(p + "/" + pn, dir + "/" + pn);
            }
            LayOutExpander(w, topo, e, p + "/" + e.name, static_cast<int>(i));
        }
        // Disks cabled to the HBA directly.
        for (std::size_t i = 0; i < topo.disks.size(); ++i) {
            const DiskSpec& d = topo.disks[i];
            if (d.host != h.host) continue;
            const std::string p = std::to_string(port++);
            const std::string hn0 = std::to_string(h.host);
            std::string scsi =
                EndDevice(w, dir, hn0 + ":" + p, kHbaDiskBaseAddress + i, hn0 + ":0:" + p);
            BlockDevice(w, scsi, d, i);
        }
    }
    // Disks on the chipset's controller: one ATA port and SCSI host each, host numbers the HBAs
    // do not use.
    int ata = 0;
    // With an HBA on host0, two chipset disks become ata1 on host1 and ata2 on host2.
    int host = 0;
    for (std::size_t i = 0; i < topo.disks.size(); ++i) {
        const DiskSpec& d = topo.disks[i];
        // Such disks were laid out with their HBA above. One whose HBA is absent would otherwise
        // vanish without notice, so it throws; Finish adds the HBAs this needs.
        if (d.host >= 0) {
            if (std::none_of(topo.hbas.begin(), topo.hbas.end(),
                             [&](const Hba& h) { return h.host == d.host; }))
                throw std::runtime_error("testbed: no HBA host" + std::to_string(d.host) + " for " +
                                         d.name);
            continue;
        }
        while (std::any_of(topo.hbas.begin(), topo.hbas.end(),
                           [&](const Hba& h) { return h.host == host; }))
            ++host;
        const std::string hn = std::to_string(host);
        const std::string scsi = "/sys/devices/pci0000:00/0000:00:1f.2/ata" +
                                 std::to_string(++ata) + "/host" + hn + "/target" + hn + ":0:0/" +
                                 hn + ":0:0:0";
        w.Dir(scsi);
        BlockDevice(w, scsi, d, i);
        ++host;
    }
}

}  // namespace testbed::sas
