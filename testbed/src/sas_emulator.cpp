// Emulated SAS devices behind the seccomp SG_IO trap: SES WRITE BUFFER and SMP DISCOVER LIST.
//
// Each run started with the trap hands its listener to a serving thread here. A notification
// names the calling process and its ioctl arguments; the thread learns which node the descriptor
// is open on from /proc/PID/fd/FD, reads the request header and buffers from the process's memory,
// answers as the device would, writes the reply fields and data back into the process and lets
// the ioctl return.
#include <fcntl.h>
#include <linux/bsg.h>
#include <linux/seccomp.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "testbed/appliance.h"
#include "testbed/sas.h"
#include "serving.h"

namespace testbed::sas {
namespace {

using Bytes = std::vector<uint8_t>;

// The largest buffer offset + length a WRITE BUFFER may address.
constexpr uint64_t kBufferCapacity = 8u << 20;

// SCSI status, sense keys and the kernel's status words as the sg driver reports them.
constexpr uint8_t kStatusGood = 0x00;
// CHECK CONDITION tells the caller to look at the sense data, so replies with this status come
// with sense bytes. kDidError travels in the separate host field instead, and there the status
// stays GOOD.
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint16_t kDidError = 0x07;
constexpr uint16_t kDriverSense = 0x08;
enum SenseKey : uint8_t {
    kKeyNotReady = 0x02,
    kKeyIllegalRequest = 0x05,
    kKeyUnitAttention = 0x06,
    kKeyAborted = 0x0B,
};

// The answer of the SCSI device to one command.
struct ScsiReply {
    // The defaults describe a successful command with no data, so a default-constructed reply is a
    // complete answer to TEST UNIT READY. A reply is good only when status is GOOD and host is 0;
    // testing one of them alone misses a failure.
    uint8_t status = kStatusGood;
    Bytes sense;        // fixed-format sense data when status is CHECK CONDITION
    Bytes dataIn;       // data returned to the initiator
    uint16_t host = 0;  // host (transport) status
};

// The sense is 18 bytes long, and byte 7 counts those that follow it: 18 - 8 = 10. Both numbers
// have to change together if the length does.
[[nodiscard]] ScsiReply Sense(uint8_t key, uint8_t asc, uint8_t ascq = 0) {
    ScsiReply r;
    r.status = kStatusCheckCondition;
    r.sense.assign(18, 0);
    r.sense[0] = 0x70;  // current error, fixed format
    r.sense[2] = key;
    r.sense[7] = 10;  // additional sense length
    r.sense[12] = asc;
    r.sense[13] = ascq;
    return r;
}

// Turns an injected fault into the reply the caller will see. All the faults but two become CHECK
// CONDITION with sense; kTransportError keeps the status GOOD and sets only the host word, and
// kNone gives a plain success.
[[nodiscard]] ScsiReply FaultReply(SesFault f) {
    switch (f) {
        case SesFault::kNotReady:
            return Sense(kKeyNotReady, 0x04, 0x00);
        case SesFault::kIllegalRequest:
            return Sense(kKeyIllegalRequest, 0x24);
        case SesFault::kUnitAttention:
            return Sense(kKeyUnitAttention, 0x29);
        case SesFault::kInvalidOpcode:
            return Sense(kKeyIllegalRequest, 0x20);
        case SesFault::kAborted:
            return Sense(kKeyAborted, 0x00);
        case SesFault::kTransportError: {
            ScsiReply r;
            r.host = kDidError;
            return r;
        }
        case SesFault::kNone:
            break;
    }
    return {};
}

// Reads three bytes, most significant first: 01 02 03 gives 0x010203. The caller must make sure
// that all three exist, as Execute does by refusing a WRITE BUFFER block under 10 bytes.
[[nodiscard]] uint32_t Be24(const uint8_t* p) {
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

using Target = detail::CallerMemory;

// The node a descriptor of the process is open on, as the process sees it ("/dev/sg5").
[[nodiscard]] std::string NodeOf(pid_t pid, int fd) {
    // A link that cannot be read gives an empty string, which matches neither path prefix in
    // Answer, so the ioctl ends with ENOTTY.
    return detail::InsideLink(pid, "fd/" + std::to_string(fd)).value_or("");
}

// Writes `s` into `at`..`at + width` padded with blanks.
void PutText(Bytes& b, std::size_t at, std::string_view s, std::size_t width) {
    // Longer text is cut at the width and no terminator is added. The buffer must already reach at
    // + width, since this writes by index and does not grow it.
    for (std::size_t i = 0; i < width; ++i)
        b[at + i] = static_cast<uint8_t>(i < s.size() ? s[i] : ' ');
}

// An ATA string field: padded with blanks, the two bytes of each word swapped.
void PutAtaText(Bytes& b, std::size_t at, std::string_view s, std::size_t width) {
    // Padding comes before swapping so that an odd-length text swaps its last character with a
    // blank: "ABC" in a field of 4 is stored as "BA C". The widths used here are even, so each
    // byte has a partner.
    PutText(b, at, s, width);
    for (std::size_t i = 0; i + 1 < width; i += 2) std::swap(b[at + i], b[at + i + 1]);
}

// The position is a word number, not a byte offset: word 49 fills bytes 98 and 99, low byte first.
// PutAtaText takes byte offsets, so the two must not be mixed up.
void PutLe16(Bytes& b, std::size_t word, uint16_t v) {
    b[2 * word] = static_cast<uint8_t>(v);
    b[2 * word + 1] = static_cast<uint8_t>(v >> 8);
}

// IDENTIFY DEVICE data of a disk.
[[nodiscard]] Bytes IdentifyData(const DiskSpec& d) {
    Bytes b(512, 0);
    PutLe16(b, 0, 0x0040);             // fixed device
    PutAtaText(b, 20, d.serial, 20);   // words 10-19
    PutAtaText(b, 46, d.firmware, 8);  // words 23-26
    PutAtaText(b, 54, d.model, 40);    // words 27-46
    PutLe16(b, 49, 0x0300);            // LBA and DMA supported
    PutLe16(b, 83, 0x4400);            // 48-bit addressing
    // The size is counted in 512-byte sectors, and a remainder is dropped. Words 100 to 103 hold
    // the 64-bit count with the lowest 16 bits first.
    const uint64_t sectors = d.sizeBytes / 512;
    for (std::size_t w = 0; w < 4; ++w)
        PutLe16(b, 100 + w, static_cast<uint16_t>(sectors >> (16 * w)));
    // The older 28-bit field cannot express large disks, so it stops at 0x0FFFFFFF. A disk of
    // 1,000,000,000,000 bytes has 1,953,125,000 sectors, so words 60 and 61 hold the cap and only
    // words 100 to 103 give the real count.
    const auto lba28 = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF));
    PutLe16(b, 60, static_cast<uint16_t>(lba28));
    PutLe16(b, 61, static_cast<uint16_t>(lba28 >> 16));
    // With the signature present, the last byte makes all 512 bytes sum to 0 modulo 256. If the
    // first 511 sum to 0x30 in the low byte, the checksum is 0xD0, and badChecksum makes it 0xD1.
    // This must stay after every other field is written, because the sum covers them all.
    if (d.identifySignature) {
        b[510] = 0xA5;
        unsigned sum = 0;
        for (std::size_t i = 0; i < 511; ++i) sum += b[i];
        b[511] = static_cast<uint8_t>(0x100 - (sum & 0xff) + (d.badChecksum ? 1 : 0));
    }
    return b;
}

// ABORTED COMMAND with the ATA status return descriptor: error ABRT, status DRDY | ERR.
[[nodiscard]] ScsiReply AtaAborted() {
    ScsiReply r;
    r.status = kStatusCheckCondition;
    // This is descriptor format, so the sense key sits in byte 1 and not in byte 2 as in Sense.
    // Byte 7 counts what follows the 8-byte header: one descriptor of 14 bytes, 22 bytes in total.
    // The ATA error is byte 11 and the ATA status is byte 21.
    r.sense = {0x72, kKeyAborted, 0x00, 0x00, 0, 0, 0, 14, 0x09, 0x0C, 0x00,
               0x04, 0,           0,    0,    0, 0, 0, 0,  0,    0x40, 0x51};
    return r;
}

}  // namespace

struct Emulator::State {
    // Guards the fault queues, the logs, the counters and the stored images, which serving threads
    // and the test's own calls both touch. It is not recursive, so a method that holds it must not
    // call one that locks it.
    mutable std::mutex mu;
    // Keyed by the expander's sg value, while smpFaults is keyed by the expander's name. Each
    // queue gives up one entry per command, oldest first.
    std::map<std::string, std::deque<SesFault>, std::less<>> sesFaults;
    // The number beside the fault is used by kFunctionResult alone, as the result byte to report.
    std::map<std::string, std::deque<std::pair<SmpFault, int>>, std::less<>> smpFaults;
    std::map<std::string, std::deque<int>, std::less<>> sesIoctlFailures;
    std::vector<SesWrite> writes;
    int smpRequests = 0;
    std::vector<std::string> smpFrames;
    // Keyed by expander name and buffer id, so the buffers of one expander hold separate images.
    std::map<std::pair<std::string, int>, std::string> stored;
    std::vector<DiskSpec> disks;
    std::map<std::pair<std::string, DiskFault>, int, std::less<>> diskFaults;
    std::vector<DiskCommand> diskCommands;

    // Takes one injected fault of that kind for the disk, if any is left.
    bool TakeDiskFault(const std::string& name, DiskFault f) {
        // The caller must hold mu, because the count is tested and lowered in two steps. After two
        // faults are injected, two calls return true and the third returns false.
        auto it = diskFaults.find(std::make_pair(name, f));
        if (it == diskFaults.end() || it->second <= 0) return false;
        --it->second;
        return true;
    }

    // The disk list is a copy taken at this moment, while topo remains a reference. Later changes
    // to the Topology therefore show through topo and not through disks.
    explicit State(const Topology& t) : disks(t.AllDisks()), topo(t) {}
    // Copying is ruled out because the server's callback captures this; a copy's callback would
    // still point at the first object.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Only a reference is kept, so the Topology must outlive this object and its server threads.
    const Topology& topo;
    // Last: its threads end before what they answer with goes.
    detail::Server server{[this](const seccomp_notif& n, int listener, seccomp_notif_resp& resp) {
        detail::SetResult(resp, Answer(n, listener));
        return true;
    }};

    // Answers one notification: the value or -errno the ioctl returns.
    int Answer(const seccomp_notif& n, int listener);
    // Runs one SCSI command: (cdb, data-out, data-in length, timeout, sent with sg_io_v4).
    using ScsiExec =
        std::function<ScsiReply(const Bytes&, const Bytes&, std::size_t, unsigned, bool)>;
    int AnswerScsi(const Target& t, uint64_t hdr, const seccomp_notif& n, int listener,
                   const ScsiExec& exec);
    ScsiReply ExecuteDisk(const DiskSpec& d, const std::string& node, const Bytes& cdb,
                          std::size_t dataInLen, bool v4);
    int AnswerSmp(const Expander& e, const Target& t, uint64_t hdr, const seccomp_notif& n,
                  int listener);
    ScsiReply Execute(const Expander& e, const std::string& node, const Bytes& cdb,
                      const Bytes& dataOut, std::size_t dataInLen, unsigned timeoutMs);
    Bytes DiscoverList(const Expander& e, const Bytes& req) const;

    [[nodiscard]] static bool Valid(int listener, uint64_t id) {
        return detail::NotificationValid(listener, id);
    }

    // Expanders with an empty sg are skipped, since otherwise a bare "/dev/" path, which leaves an
    // empty name, would match one of them.
    [[nodiscard]] const Expander* BySg(std::string_view sg) const {
        for (const auto& e : topo.expanders)
            if (!e.sg.empty() && e.sg == sg) return &e;
        return nullptr;
    }
    // The pointer leads into disks, which is filled at construction and not changed afterwards, so
    // it can be used without holding mu.
    [[nodiscard]] const DiskSpec* DiskByName(std::string_view name) const {
        for (const auto& d : disks)
            if (d.name == name) return &d;
        return nullptr;
    }
    [[nodiscard]] const Expander* ByName(std::string_view name) const {
        for (const auto& e : topo.expanders)
            if (e.name == name) return &e;
        return nullptr;
    }
};

// Chooses the device by the path of the descriptor: a bsg node leads to SMP, and another /dev node
// leads to an enclosure or else to a disk. It takes the descriptor from ioctl argument 0 and the
// header address from argument 2; the request code is not examined.
int Emulator::State::Answer(const seccomp_notif& n, int listener) {
    const auto pid = static_cast<pid_t>(n.pid);
    const int fd = static_cast<int>(n.data.args[0]);
    const uint64_t hdr = n.data.args[2];
    std::string node = NodeOf(pid, fd);
    // The process may have ended while /proc was being read, and its pid may now belong to another
    // one. A notification that is still valid shows that the node was read from the right process.
    if (!Valid(listener, n.id)) return -ENOENT;
    Target t(pid);
    // This prefix has to be tested before the shorter "/dev/", which also matches bsg paths and
    // would leave "bsg/NAME" as the device name. The 9 below is the length of "/dev/bsg/".
    if (node.starts_with("/dev/bsg/")) {
        const Expander* e = ByName(std::string_view(node).substr(9));
        if (!e) return -ENOTTY;
        return AnswerSmp(*e, t, hdr, n, listener);
    }
    if (node.starts_with("/dev/")) {
        const Expander* e = BySg(std::string_view(node).substr(5));
        if (!e) {
            const DiskSpec* d = DiskByName(std::string_view(node).substr(5));
            if (!d) return -ENOTTY;
            {
                // The lock lasts only for this block, because ExecuteDisk takes the same mutex
                // later. A fault taken here ends the ioctl before the request is read, so no
                // DiskCommand is logged for it.
                std::lock_guard lock(mu);
                if (TakeDiskFault(d->name, DiskFault::kIoctlError)) return -EIO;
            }
            // The callback captures local variables by reference. That holds because AnswerScsi
            // runs it before returning and does not keep it.
            return AnswerScsi(t, hdr, n, listener,
                              [&](const Bytes& cdb, const Bytes&, std::size_t inLen, unsigned,
                                  bool v4) { return ExecuteDisk(*d, node, cdb, inLen, v4); });
        }
        {
            // An injected ioctl failure comes before any reading of the request, so it neither
            // uses up an entry of sesFaults nor adds one to the write log.
            std::lock_guard lock(mu);
            if (auto it = sesIoctlFailures.find(e->sg);
                it != sesIoctlFailures.end() && !it->second.empty()) {
                int err = it->second.front();
                it->second.pop_front();
                return -err;
            }
        }
        return AnswerScsi(
            t, hdr, n, listener,
            [&](const Bytes& cdb, const Bytes& out, std::size_t inLen, unsigned timeoutMs, bool) {
                return Execute(*e, node, cdb, out, inLen, timeoutMs);
            });
    }
    return -ENOTTY;
}

// Carries one SCSI command through either header layout: read the request from the caller, run
// exec, then write back sense, data and finally the header. A negative result means the ioctl
// itself failed; a command that the device refused still returns 0 and reports the refusal in the
// header.
int Emulator::State::AnswerScsi(const Target& t, uint64_t hdr, const seccomp_notif& n, int listener,
                                const ScsiExec& exec) {
    int guard = 0;
    // Both layouts start with an int that tells them apart, 'S' for sg_io_hdr and 'Q' for
    // sg_io_v4. Only that int is read at first, because the sizes differ and the full size is not
    // known yet.
    if (!t.Read(hdr, &guard, sizeof guard)) return -EFAULT;
    if (guard == 'S') {
        sg_io_hdr h{};
        if (!t.Read(hdr, &h, sizeof h)) return -EFAULT;
        // Refusing an empty command here is what lets Execute and ExecuteDisk read cdb[0] without
        // a test of their own.
        if (h.cmd_len == 0 || h.cmd_len > 16 || !h.cmdp) return -EINVAL;
        auto cdb = t.ReadBytes(reinterpret_cast<uint64_t>(h.cmdp), h.cmd_len);
        if (!cdb) return -EFAULT;
        // With an iovec count, dxferp would point at a list of segments and not at the data, and
        // the copies below treat it as one flat buffer.
        if (h.iovec_count != 0) return -EINVAL;
        Bytes out;
        std::size_t inLen = 0;
        if (h.dxfer_direction == SG_DXFER_TO_DEV && h.dxfer_len > 0) {
            // The limit is tested before the copy so that a huge length cannot cause a huge
            // allocation. It is 8 MiB plus 4 KiB, so a transfer slightly over the buffer capacity
            // still reaches Execute and gets a SCSI error there.
            if (h.dxfer_len > kBufferCapacity + 4096) return -EINVAL;
            auto d = t.ReadBytes(reinterpret_cast<uint64_t>(h.dxferp), h.dxfer_len);
            if (!d) return -EFAULT;
            out = std::move(*d);
        } else if (h.dxfer_direction == SG_DXFER_FROM_DEV) {
            inLen = h.dxfer_len;
        }
        // Checked after the last read and before exec. A caller that has gone away then leaves no
        // trace: no injected fault is used up and no command is logged for it.
        if (!Valid(listener, n.id)) return -ENOENT;
        ScsiReply r = exec(*cdb, out, inLen, h.timeout, false);
        h.status = r.status;
        // The masked form is the status shifted right by one, so CHECK CONDITION, 0x02, becomes
        // 0x01.
        h.masked_status = static_cast<unsigned char>(r.status >> 1);
        h.msg_status = 0;
        h.host_status = r.host;
        h.driver_status = 0;
        h.sb_len_wr = 0;
        // The sense is cut to the caller's buffer, and sb_len_wr tells how much was written.
        // kDriverSense is set only when some sense was really delivered; with no buffer the caller
        // sees just the status.
        if (!r.sense.empty() && h.sbp && h.mx_sb_len > 0) {
            std::size_t sn = std::min<std::size_t>(r.sense.size(), h.mx_sb_len);
            if (!t.Write(reinterpret_cast<uint64_t>(h.sbp), r.sense.data(), sn)) return -EFAULT;
            h.sb_len_wr = static_cast<unsigned char>(sn);
            h.driver_status = kDriverSense;
        }
        h.resid = 0;
        // The residue is the part of the buffer left unfilled. An INQUIRY reply of 36 bytes into a
        // buffer of 96 gives resid 60, and a failed command without data gives the full length.
        if (h.dxfer_direction == SG_DXFER_FROM_DEV) {
            std::size_t dn = std::min<std::size_t>(r.dataIn.size(), h.dxfer_len);
            if (!t.Write(reinterpret_cast<uint64_t>(h.dxferp), r.dataIn.data(), dn)) return -EFAULT;
            h.resid = static_cast<int>(h.dxfer_len - dn);
        }
        h.duration = 1;
        h.info = (r.status != kStatusGood || r.host != 0) ? SG_INFO_CHECK : 0;
        // The header goes last, because the lengths and residue in it describe what the writes
        // above have already delivered.
        if (!t.Write(hdr, &h, sizeof h)) return -EFAULT;
        return 0;
    }
    // This layout has separate lengths for each direction instead of a direction field, so one
    // command may carry data both ways. The order of steps is the same as above.
    if (guard == 'Q') {
        sg_io_v4 h{};
        if (!t.Read(hdr, &h, sizeof h)) return -EFAULT;
        // Only plain SCSI commands are accepted here; the transport subprotocol is what AnswerSmp
        // expects.
        if (h.protocol != BSG_PROTOCOL_SCSI || h.subprotocol != BSG_SUB_PROTOCOL_SCSI_CMD)
            return -EINVAL;
        if (h.request_len == 0 || h.request_len > 16) return -EINVAL;
        auto cdb = t.ReadBytes(h.request, h.request_len);
        if (!cdb) return -EFAULT;
        Bytes out;
        if (h.dout_xfer_len > 0) {
            if (h.dout_xfer_len > kBufferCapacity + 4096) return -EINVAL;
            auto d = t.ReadBytes(h.dout_xferp, h.dout_xfer_len);
            if (!d) return -EFAULT;
            out = std::move(*d);
        }
        if (!Valid(listener, n.id)) return -ENOENT;
        // The last argument marks the command as sent with sg_io_v4, which ends up in
        // DiskCommand::v4. The enclosure callback ignores it.
        ScsiReply r = exec(*cdb, out, h.din_xfer_len, h.timeout, true);
        h.device_status = r.status;
        h.transport_status = r.host;
        h.driver_status = 0;
        h.response_len = 0;
        if (!r.sense.empty() && h.response && h.max_response_len > 0) {
            std::size_t sn = std::min<std::size_t>(r.sense.size(), h.max_response_len);
            if (!t.Write(h.response, r.sense.data(), sn)) return -EFAULT;
            h.response_len = static_cast<uint32_t>(sn);
            h.driver_status = kDriverSense;
        }
        std::size_t dn = std::min<std::size_t>(r.dataIn.size(), h.din_xfer_len);
        if (!t.Write(h.din_xferp, r.dataIn.data(), dn)) return -EFAULT;
        h.din_resid = static_cast<int32_t>(h.din_xfer_len - dn);
        h.dout_resid = 0;
        h.duration = 1;
        h.info = (r.status != kStatusGood || r.host != 0) ? SG_INFO_CHECK : 0;
        if (!t.Write(hdr, &h, sizeof h)) return -EFAULT;
        return 0;
    }
    return -EINVAL;
}

// Runs one command for an enclosure device. The lock is held throughout, so taking the fault,
// changing the image and logging the write happen as one step even when several threads serve the
// same expander.
ScsiReply Emulator::State::Execute(const Expander& e, const std::string& node, const Bytes& cdb,
                                   const Bytes& dataOut, std::size_t dataInLen,
                                   unsigned timeoutMs) {
    std::lock_guard lock(mu);
    SesFault fault = SesFault::kNone;
    // The fault is taken before the opcode is looked at, so any command uses one up, a TEST UNIT
    // READY or INQUIRY as much as a WRITE BUFFER.
    if (auto it = sesFaults.find(e.sg); it != sesFaults.end() && !it->second.empty()) {
        fault = it->second.front();
        it->second.pop_front();
    }
    const uint8_t op = cdb[0];
    if (op == 0x3B) {  // WRITE BUFFER (10)
        SesWrite w;
        w.device = node;
        w.expander = e.name;
        w.timeoutMs = timeoutMs;
        // Refused writes are logged too. For a block this short the entry has only the device,
        // expander and timeout, since the other fields cannot be read from it.
        if (cdb.size() < 10) {
            writes.push_back(std::move(w));
            return Sense(kKeyIllegalRequest, 0x24);
        }
        // The mode is the low five bits of byte 1. Offset and length are 24-bit values in bytes 3
        // to 5 and 6 to 8.
        w.mode = cdb[1] & 0x1f;
        w.bufferId = cdb[2];
        w.offset = Be24(&cdb[3]);
        w.length = Be24(&cdb[6]);
        w.data.assign(dataOut.begin(), dataOut.end());
        ScsiReply r;
        // An injected fault wins over the checks and skips the storing branches, so the image
        // stays as it was before the command.
        if (fault != SesFault::kNone) {
            r = FaultReply(fault);
        } else if (dataOut.size() != w.length || uint64_t{w.offset} + w.length > kBufferCapacity ||
                   (w.mode != 0x0E && w.mode != 0x0F && w.mode != 0x05 && w.mode != 0x07 &&
                    w.mode != 0x02)) {
            // Reached when the data sent differs in size from the length in the command, when the
            // range leaves the buffer, or for an unlisted mode. Ending exactly at the capacity is
            // allowed: offset 8384512 with length 4096 reaches 8388608 and passes. Mode 0x0F
            // passes too but matches neither storing branch, so it succeeds without changing an
            // image.
            r = Sense(kKeyIllegalRequest, 0x24);
        } else if (w.mode == 0x0E || w.mode == 0x07 || w.mode == 0x02) {
            // Download with offsets: offset 0 starts a new image in that buffer.
            auto key = std::make_pair(e.name, w.bufferId);
            std::string& img = stored[key];
            // Without this, a shorter new image would keep the tail of the longer one before it.
            if (w.offset == 0) img.clear();
            // The image only grows here: 4096 bytes at offset 4096 after a first chunk of 4096
            // make it 8192 long. A chunk sent again overwrites its own range, and a skipped range
            // reads as zero bytes.
            if (img.size() < w.offset + w.length) img.resize(w.offset + w.length);
            std::memcpy(img.data() + w.offset, w.data.data(), w.length);
        } else if (w.mode == 0x05) {
            // This mode sends the image in one command, so the data replaces whatever the buffer
            // held.
            stored[std::make_pair(e.name, w.bufferId)] = w.data;
        }
        // Both fields are needed because a transport fault leaves the status GOOD.
        w.accepted = r.status == kStatusGood && r.host == 0;
        writes.push_back(std::move(w));
        return r;
    }
    if (fault != SesFault::kNone) return FaultReply(fault);
    switch (op) {
        case 0x00:  // TEST UNIT READY
            return {};
        case 0x12: {  // INQUIRY, standard data of an enclosure services device
            // No vital product data pages are offered for enclosures, so a request with the EVPD
            // bit set is refused.
            if (cdb.size() >= 2 && (cdb[1] & 1)) return Sense(kKeyIllegalRequest, 0x24);
            ScsiReply r;
            r.dataIn.assign(36, 0);
            r.dataIn[0] = 0x0D;  // enclosure services device
            r.dataIn[2] = 0x06;  // SPC-4
            r.dataIn[3] = 0x02;
            // Counts the bytes after this one: 36 - 5 = 31.
            r.dataIn[4] = 31;
            r.dataIn[6] = 0x40;  // EncServ
            PutText(r.dataIn, 8, e.vendor, 8);
            PutText(r.dataIn, 16, e.product, 16);
            // Reset changes productRev under the same mutex, so a new revision shows up whole in
            // the next INQUIRY.
            PutText(r.dataIn, 32, e.productRev, 4);
            if (r.dataIn.size() > dataInLen) r.dataIn.resize(dataInLen);
            return r;
        }
        default:
            return Sense(kKeyIllegalRequest, 0x20);
    }
}

// Runs one command for a disk and logs it. The switch sits inside a lambda so that its many early
// returns all come back to the logging at the end; a return straight from the method would leave
// the command out of the log.
ScsiReply Emulator::State::ExecuteDisk(const DiskSpec& d, const std::string& node, const Bytes& cdb,
                                       std::size_t dataInLen, bool v4) {
    std::lock_guard lock(mu);
    DiskCommand c;
    c.device = node;
    c.opcode = cdb[0];
    c.v4 = v4;
    ScsiReply r = [&] {
        switch (c.opcode) {
            case 0x00:  // TEST UNIT READY
                return ScsiReply{};
            case 0x12: {  // INQUIRY
                const bool evpd = cdb.size() >= 6 && (cdb[1] & 1);
                // A page code without the EVPD bit is an invalid request, so standard INQUIRY
                // needs byte 2 to be 0.
                if (cdb.size() < 6 || (!evpd && cdb[2] != 0))
                    return Sense(kKeyIllegalRequest, 0x24);
                // Set before the fault is tried, so the log names the page even when the INQUIRY
                // then fails. Standard data is logged as -1 to keep it apart from page 0x00.
                c.page = evpd ? cdb[2] : -1;
                if (TakeDiskFault(d.name, DiskFault::kInquiryCheckCondition))
                    return Sense(kKeyNotReady, 0x04, 0x00);
                ScsiReply ok;
                if (!evpd) {
                    ok.dataIn.assign(36, 0);
                    ok.dataIn[2] = 0x06;  // SPC-4
                    ok.dataIn[3] = 0x02;
                    ok.dataIn[4] = 31;
                    PutText(ok.dataIn, 8, d.vendor, 8);
                    PutText(ok.dataIn, 16, d.model, 16);
                    PutText(ok.dataIn, 32, DiskRevision(d), 4);
                } else if (c.page == 0x00) {
                    // The list of supported pages: a length of 2, then the pages 0x00 and 0x80. A
                    // page added below must be added here as well, with the length raised.
                    ok.dataIn = {0x00, 0x00, 0x00, 2, 0x00, 0x80};
                } else if (c.page == 0x80) {
                    // Four header bytes and then the serial, whose length is the last header byte.
                    // A serial of 12 characters gives 16 bytes.
                    ok.dataIn = {0x00, 0x80, 0x00, static_cast<uint8_t>(d.serial.size())};
                    ok.dataIn.insert(ok.dataIn.end(), d.serial.begin(), d.serial.end());
                } else {
                    return Sense(kKeyIllegalRequest, 0x24);
                }
                // The reply is cut to the smallest of its own size, the allocation length in the
                // command and the caller's buffer. With 36 bytes ready, an allocation length of 5
                // and a buffer of 96, 5 bytes are returned. Since the reply's own size is among
                // the three, the resize can only shorten it.
                const std::size_t alloc = (std::size_t{cdb[3]} << 8) | cdb[4];
                ok.dataIn.resize(std::min({ok.dataIn.size(), alloc, dataInLen}));
                return ok;
            }
            case 0x85:    // ATA PASS-THROUGH (16)
            case 0xA1: {  // ATA PASS-THROUGH (12)
                // The ATA command byte sits at a different place in each form: byte 14 of the
                // 16-byte command and byte 9 of the 12-byte one.
                const std::size_t at = c.opcode == 0x85 ? 14 : 9;
                // A disk on another bus answers as if it did not know the opcode. This comes
                // before faults are taken, so an injected kIdentifyAborted stays waiting.
                if (d.bus != DiskBus::kSata) return Sense(kKeyIllegalRequest, 0x20);
                if (cdb.size() <= at) return Sense(kKeyIllegalRequest, 0x24);
                c.ataCommand = cdb[at];
                if (TakeDiskFault(d.name, DiskFault::kIdentifyAborted)) return AtaAborted();
                // Only IDENTIFY DEVICE, 0xEC, is answered with data; every other ATA command is
                // aborted in the same way as an injected fault.
                if (c.ataCommand != 0xEC) return AtaAborted();
                ScsiReply ok;
                ok.dataIn = IdentifyData(d);
                ok.dataIn.resize(std::min(ok.dataIn.size(), dataInLen));
                return ok;
            }
            default:
                return Sense(kKeyIllegalRequest, 0x20);
        }
    }();
    c.good = r.status == kStatusGood && r.host == 0;
    diskCommands.push_back(std::move(c));
    return r;
}

// Builds the response to DISCOVER LIST: a 48-byte header, one 24-byte descriptor per phy and 4
// trailing bytes. A request too short to hold the start phy or descriptor limit counts them as 0,
// and a limit of 0 yields a header without descriptors.
Bytes Emulator::State::DiscoverList(const Expander& e, const Bytes& req) const {
    const unsigned start = req.size() > 8 ? req[8] : 0;
    const unsigned maxDesc = req.size() > 9 ? req[9] : 0;
    // The highest index counts, not the number of phys, because indexes may have gaps. With no
    // phys it stays -1 and the loop does not run.
    int last = -1;
    for (const auto& p : e.phys) last = std::max(last, p.index);
    Bytes resp(48, 0);
    resp[0] = 0x41;
    resp[1] = 0x20;
    resp[8] = static_cast<uint8_t>(start);
    resp[10] = req.size() > 10 ? (req[10] & 0x0f) : 0;
    resp[11] = 0x01;  // short format
    resp[12] = 24 / 4;
    unsigned count = 0;
    // Walks index by index until the last phy or the requested limit. With start 4, limit 5 and
    // last index 11, it describes phys 4 to 8.
    for (int i = static_cast<int>(start); i <= last && count < maxDesc; ++i, ++count) {
        std::array<uint8_t, 24> d{};
        d[0] = static_cast<uint8_t>(i);
        auto it =
            std::find_if(e.phys.begin(), e.phys.end(), [i](const Phy& p) { return p.index == i; });
        // A gap in the numbering still gets a descriptor, so the indexes in the list stay
        // consecutive.
        if (it == e.phys.end()) {
            d[1] = 0x10;  // phy does not exist
        } else {
            d[1] = static_cast<uint8_t>(it->functionResult);
            d[2] = static_cast<uint8_t>((it->deviceType & 0x7) << 4);
            d[6] = it->virtualPhy ? 0x80 : 0x00;
            d[10] = static_cast<uint8_t>(it->attachedPhy);
            // The address goes out most significant byte first: b = 0 shifts by 56 and b = 7 by 0.
            for (int b = 0; b < 8; ++b)
                d[12 + b] = static_cast<uint8_t>(it->attached >> (56 - 8 * b));
        }
        resp.insert(resp.end(), d.begin(), d.end());
    }
    resp[9] = static_cast<uint8_t>(count);
    // Leaves out the first 4 bytes and the CRC, so it has to be computed before the CRC is
    // appended. Two descriptors make 48 + 48 = 96 bytes, giving (96 - 4) / 4 = 23.
    resp[3] = static_cast<uint8_t>((resp.size() - 4) / 4);  // response length in dwords
    resp.insert(resp.end(), 4, 0);                          // CRC
    return resp;
}

// Answers one SMP frame sent through a bsg node. The request is read and confirmed first; then the
// frame is logged and the response built under the lock, and the copying back to the caller
// happens after the lock is released.
int Emulator::State::AnswerSmp(const Expander& e, const Target& t, uint64_t hdr,
                               const seccomp_notif& n, int listener) {
    sg_io_v4 h{};
    if (!t.Read(hdr, &h, sizeof h)) return -EFAULT;
    if (h.guard != 'Q' || h.protocol != BSG_PROTOCOL_SCSI ||
        h.subprotocol != BSG_SUB_PROTOCOL_SCSI_TRANSPORT)
        return -EINVAL;
    if (h.dout_xfer_len == 0 || h.dout_xfer_len > 1032 || h.din_xfer_len == 0) return -EINVAL;
    auto req = t.ReadBytes(h.dout_xferp, h.dout_xfer_len);
    if (!req) return -EFAULT;
    if (!Valid(listener, n.id)) return -ENOENT;

    Bytes resp;
    {
        std::lock_guard lock(mu);
        // Each frame that arrives is logged here, before faults apply, so frames that then fail
        // are in the log as well.
        smpFrames.emplace_back(req->begin(), req->end());
        std::pair<SmpFault, int> fault{SmpFault::kNone, 0};
        // One queued fault is used up by each frame, whatever its function.
        if (auto it = smpFaults.find(e.name); it != smpFaults.end() && !it->second.empty()) {
            fault = it->second.front();
            it->second.pop_front();
        }
        const bool discoverList = req->size() >= 2 && (*req)[0] == 0x40 && (*req)[1] == 0x20;
        // Counts DISCOVER LIST requests only, including those that fail below, so it can be
        // smaller than the number of logged frames.
        if (discoverList) ++smpRequests;
        // Returns before anything is written back, so the caller's header and response buffer stay
        // untouched.
        if (fault.first == SmpFault::kIoctlFails) return -EIO;
        if (discoverList) {
            resp = DiscoverList(e, *req);
        } else {
            // Any other function: "unknown SMP function".
            resp = {0x41, req->size() >= 2 ? (*req)[1] : uint8_t{0}, 0x01, 0, 0, 0, 0, 0};
        }
        h.transport_status = 0;
        // The faults spoil an otherwise finished response, each in one respect. Both kinds of
        // response have at least 8 bytes, so bytes 0 to 2 exist. A transport error leaves the
        // response whole and shows only in transport_status.
        switch (fault.first) {
            case SmpFault::kTransportError:
                h.transport_status = kDidError;
                break;
            case SmpFault::kWrongFrameType:
                resp[0] = 0x40;
                break;
            case SmpFault::kWrongFunction:
                resp[1] = 0x10;
                break;
            case SmpFault::kFunctionResult:
                resp[2] = static_cast<uint8_t>(fault.second);
                break;
            case SmpFault::kShortResponse:
                resp.resize(3);
                break;
            default:
                break;
        }
    }
    std::size_t dn = std::min<std::size_t>(resp.size(), h.din_xfer_len);
    if (!t.Write(h.din_xferp, resp.data(), dn)) return -EFAULT;
    // A response of 100 bytes into a buffer of 1028 gives a residue of 928. After kShortResponse
    // only 3 bytes are delivered, and the residue grows to match.
    h.din_resid = static_cast<int32_t>(h.din_xfer_len - dn);
    h.dout_resid = 0;
    h.device_status = 0;
    h.driver_status = 0;
    h.response_len = 0;
    h.duration = 1;
    h.info = 0;
    if (!t.Write(hdr, &h, sizeof h)) return -EFAULT;
    return 0;
}

// State is given the member and not the parameter, because it keeps a reference and the parameter
// is gone once the constructor returns. It also means that the phys added by Finish are visible to
// State.
Emulator::Emulator(Topology topo) : topo_(std::move(topo)), st_(std::make_unique<State>(topo_)) {
    // A topology not laid out yet gets its phys here (phys already filled are kept).
    topo_.Finish();
}

// Defined here because destroying the unique_ptr needs the complete State type, which exists only
// in this source file.
Emulator::~Emulator() = default;

std::function<void(int)> Emulator::Listener() {
    return st_->server.Listener();
}

// Takes the same path as the server threads, for a caller that holds a notification itself. It
// returns the result and does not send a response.
int Emulator::Answer(const seccomp_notif& n, int listener) {
    return st_->Answer(n, listener);
}

// Appends to the queue, so faults from several calls come out in the order of the calls. A count
// of 0 or less adds nothing.
void Emulator::InjectSes(std::string_view sg, SesFault fault, int count) {
    std::lock_guard lock(st_->mu);
    auto& q = st_->sesFaults[std::string(sg)];
    for (int i = 0; i < count; ++i) q.push_back(fault);
}

void Emulator::InjectSmp(std::string_view expander, SmpFault fault, int count, int code) {
    std::lock_guard lock(st_->mu);
    auto& q = st_->smpFaults[std::string(expander)];
    for (int i = 0; i < count; ++i) q.emplace_back(fault, code);
}

// The error is given as a positive errno value; Answer negates it.
void Emulator::InjectSesIoctlFailure(std::string_view sg, int err, int count) {
    std::lock_guard lock(st_->mu);
    auto& q = st_->sesIoctlFailures[std::string(sg)];
    for (int i = 0; i < count; ++i) q.push_back(err);
}

void Emulator::InjectDisk(std::string_view name, DiskFault fault, int count) {
    std::lock_guard lock(st_->mu);
    // Disk faults are counters per kind and not a queue, so repeated calls add up, but the order
    // between different kinds is not kept.
    st_->diskFaults[std::make_pair(std::string(name), fault)] += count;
}

std::vector<DiskCommand> Emulator::DiskCommands() const {
    std::lock_guard lock(st_->mu);
    return st_->diskCommands;
}

// An empty name counts the commands of all disks. Calls ended by kIoctlError are not included,
// because they never reach ExecuteDisk.
int Emulator::DiskCommandCount(std::string_view name) const {
    std::lock_guard lock(st_->mu);
    const std::string node = "/dev/" + std::string(name);
    return static_cast<int>(
        std::count_if(st_->diskCommands.begin(), st_->diskCommands.end(),
                      [&](const DiskCommand& c) { return name.empty() || c.device == node; }));
}

// Returns a copy made under the lock, so a test can inspect it while serving threads go on adding
// entries.
std::vector<SesWrite> Emulator::Writes() const {
    std::lock_guard lock(st_->mu);
    return st_->writes;
}

int Emulator::SmpRequests() const {
    std::lock_guard lock(st_->mu);
    return st_->smpRequests;
}

std::vector<std::string> Emulator::SmpFrames() const {
    std::lock_guard lock(st_->mu);
    return st_->smpFrames;
}

// Looks up with find so that asking about an unknown buffer returns an empty string without
// creating an entry for it.
std::string Emulator::Stored(std::string_view expander, int bufferId) const {
    std::lock_guard lock(st_->mu);
    auto it = st_->stored.find(std::make_pair(std::string(expander), bufferId));
    return it == st_->stored.end() ? std::string() : it->second;
}

// Makes the firmware in buffer 0 the running revision, both in later INQUIRY replies and in sysfs.
// An expander with no image there, or one whose header gives no valid version, keeps its old
// revision.
void Emulator::Reset(Appliance& app) {
    for (auto& e : topo_.expanders) {
        std::string version = ImageVersion(Stored(e.name, 0));
        if (version.empty()) continue;
        {
            // Taken only for the assignment. Stored above locks the same mutex itself, so a lock
            // around the whole loop body would deadlock.
            std::lock_guard lock(st_->mu);
            e.productRev = version;
        }
        const std::string path = "/sys/class/sas_expander/" + e.name + "/product_rev";
        std::string old = app.ReadFile(path);
        // Keeps the file's style of ending: "0001" with a newline becomes "0002" with a newline,
        // and without one it stays without. An empty file gets the newline.
        app.WriteFile(path, version + (old.empty() || old.back() == '\n' ? "\n" : ""));
    }
}

// Test images: a recognisable header with the version, then a filler pattern.
namespace {
constexpr std::string_view kImageMagic = "TESTBED-EXPANDER-FW ";
}

// The size is a minimum, since the header is never cut. A version of 4 characters makes a header
// of 20 + 4 + 1 = 25 bytes, so size 10 gives 25 bytes and size 100 adds 75 of filler. Each filler
// byte depends on its position in the image, so the result is the same for the same arguments.
std::string MakeFirmwareImage(std::string_view version, std::size_t size) {
    std::string img(kImageMagic);
    img += version;
    img += '\n';
    img.reserve(std::max(size, img.size()));
    for (std::size_t i = img.size(); i < size; ++i) img += static_cast<char>('a' + i % 26);
    return img;
}

// Accepts exactly four hex digits followed by a newline: "0B01" is returned, while "12" and
// "00010" give an empty string. MakeFirmwareImage does not check its version, so an image made
// with any other form reads back as having none.
std::string ImageVersion(std::string_view image) {
    if (!image.starts_with(kImageMagic)) return {};
    std::string_view rest = image.substr(kImageMagic.size());
    // The length is tested first, so that rest[4] is not read past the end of a truncated image.
    if (rest.size() < 5 || rest[4] != '\n') return {};
    std::string_view v = rest.substr(0, 4);
    for (char c : v)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
    return std::string(v);
}

// Puts the topology into the appliance's file tree: sysfs, device nodes and the files beside them.
// It can be repeated on the same appliance, since what an earlier layout recorded is removed
// before the new nodes are made.
void LayOut(Appliance& app, Topology& topo) {
    topo.Finish();
    LayOutSysfs(app, topo);
    // Device nodes. The SES nodes carry the null device's numbers: the program opens them
    // read-write before any ioctl, which needs a driver behind the node, and sg3_utils then issues
    // its SG_IO on the descriptor unchanged; the trap answers it before the null driver sees it.
    // The sysfs "dev" files still show the real sg numbers.
    // An earlier layout's nodes go first: every SES node it made has its serial file.
    std::error_code ec;
    // Must run before the directory is removed, as its file names are the list of nodes to delete.
    // On a first layout the directory is missing; the error code then makes the loop empty instead
    // of throwing.
    for (const auto& f :
         std::filesystem::directory_iterator(app.HostPath("/var/testbed/sg_vpd"), ec))
        app.Remove("/dev/" + f.path().filename().string());
    app.Remove("/var/testbed/sg_vpd");
    app.Remove("/dev/bsg");
    app.MkdirP("/dev/bsg");
    app.MkdirP("/var/testbed/sg_vpd");
    auto node = [&app](std::string_view inside) {
        std::string host = app.HostPath(inside);
        ::unlink(host.c_str());
        // mknod refuses a path that already exists, which is why the old entry is unlinked first.
        // A failure stops the layout with an exception.
        if (::mknod(host.c_str(), S_IFCHR | 0660, makedev(1, 3)) != 0)
            throw std::runtime_error("testbed: mknod " + std::string(inside) + ": " +
                                     std::strerror(errno));
    };
    for (const auto& e : topo.expanders) {
        node("/dev/bsg/" + e.name);
        // An expander without an sg value gets its bsg node only, so it can be reached by SMP but
        // not by SCSI commands.
        if (e.sg.empty()) continue;
        node("/dev/" + e.sg);
        app.WriteFile("/var/testbed/sg_vpd/" + e.sg, e.serial);
    }
    // Disk nodes, the same kind of node; the list of them lets the next layout remove them.
    constexpr std::string_view kDiskNodes = "/var/testbed/disk_nodes";
    // The old list is read and its nodes removed before new ones are made; the other way round, a
    // disk present in both layouts would lose its new node. A first layout has no list and starts
    // from an empty string.
    std::istringstream old(app.Exists(kDiskNodes) ? app.ReadFile(kDiskNodes) : std::string());
    for (std::string name; std::getline(old, name);)
        if (!name.empty()) app.Remove("/dev/" + name);
    app.Remove("/run/vexostorage/disks");
    std::string names;
    for (const auto& d : topo.AllDisks()) {
        node("/dev/" + d.name);
        names += d.name + "\n";
        // Disks with no cacheVendor get no vendor file, and the removal above ensures that none is
        // left from an earlier layout.
        if (!d.cacheVendor.empty())
            app.WriteFile("/run/vexostorage/disks/" + d.name + "/vendor", d.cacheVendor);
    }
    // One name per line, the form that the getline loop above reads back at the next layout.
    app.WriteFile(kDiskNodes, names);
}

}  // namespace testbed::sas
