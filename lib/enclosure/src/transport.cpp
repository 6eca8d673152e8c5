// SES and SMP transport: the SES device's SCSI generic node, image downloads with WRITE BUFFER
// over sg3_utils' SCSI pass-through, and the SMP DISCOVER LIST exchange with an expander over its bsg node.
//
// The SMP initiator is our own: the request frame goes to the expander's bsg node as the data-out
// of one SG_IO (sg_io_v4, SCSI transport sub-protocol) and the response frame comes back as its
// data-in, which is how the kernel's SAS transport class serves SMP requests.
#include "enclosure/transport.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/bsg.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/errslot.h"
#include "core/unique_fd.h"
#include "core/vlog.h"

extern "C" {
#include <scsi/sg_cmds_basic.h>
#include <scsi/sg_lib.h>
#include <scsi/sg_pt.h>
}

namespace {

// ---- Common helpers ---------------------------------------------------------------------------

// The matches of a shell pattern, sorted; freed with the object.
class GlobMatches {
  public:
    explicit GlobMatches(const char* pattern) { ok_ = ::glob(pattern, 0, nullptr, &g_) == 0; }
    ~GlobMatches() { ::globfree(&g_); }
    GlobMatches(const GlobMatches&) = delete;
    GlobMatches& operator=(const GlobMatches&) = delete;

    [[nodiscard]] std::size_t size() const { return ok_ ? g_.gl_pathc : 0; }
    [[nodiscard]] const char* operator[](std::size_t i) const { return g_.gl_pathv[i]; }

  private:
    glob_t g_{};
    bool ok_ = false;
};

[[nodiscard]] std::string_view LastComponent(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Reads "major:minor" from the first line of a sysfs dev file. False when it cannot be opened or
// does not scan; `opened` tells the two apart.
[[nodiscard]] bool ReadDevNumber(const std::string& devFile, dev_t& dev, bool& opened) {
    vexo::UniqueFile f(std::fopen(devFile.c_str(), "re"));
    opened = static_cast<bool>(f);
    if (!f) return false;
    unsigned maj = 0;
    unsigned min = 0;
    if (std::fscanf(f.get(), "%u:%u", &maj, &min) != 2) return false;
    dev = ::makedev(maj, min);
    return true;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

}  // namespace

// ---- SES node -----------------------------------------------------------------------------------

int VEXOSESExpanderDevNodeGet(const char* szExpanderName, char* szNode, int cbNode) {
    if (szExpanderName == nullptr || szNode == nullptr || cbNode <= 0) return -1;
    char pattern[1024];
    std::snprintf(pattern, sizeof(pattern),
                  "%s/%s/device/port-*/end_device-*/target*/*/enclosure/*/device/scsi_generic/*",
                  "/sys/class/sas_expander/", szExpanderName);
    GlobMatches matches(pattern);
    if (matches.size() == 0) return -1;

    const std::string match = matches[0];
    const std::string node(LastComponent(match));
    std::snprintf(szNode, static_cast<std::size_t>(cbNode), "%s", node.c_str());

    const std::string devPath = "/dev/" + node;
    if (::access(devPath.c_str(), F_OK) == 0) return 0;

    const std::string devFile = match + "/dev";
    dev_t dev = 0;
    bool opened = false;
    if (!ReadDevNumber(devFile, dev, opened)) {
        if (!opened) VLOG_ERR("Open %s failed. ", devFile.c_str());
        return 0;
    }
    (void)::mknod(devPath.c_str(), S_IFCHR | 0644, dev);
    return 0;
}

// ---- WRITE BUFFER -------------------------------------------------------------------------------

namespace {

constexpr int kWriteBufferTimeoutSecs = 60;
constexpr uint8_t kWriteBuffer10 = 0x3B;
constexpr int kSenseLen = 64;

struct PtObjectDeleter {
    void operator()(sg_pt_base* p) const { destruct_scsi_pt_obj(p); }
};
using PtObject = std::unique_ptr<sg_pt_base, PtObjectDeleter>;

// Sends one WRITE BUFFER(10) at buffer offset 0 carrying `data` whole, noisy (sense and
// pass-through failures described on stderr), and gives sg3_utils' result category: 0 when the
// device took it, a sense or status category, an operating-system error category
// (SG_LIB_OS_BASE_ERR and up) when the ioctl failed, SG_LIB_CAT_OTHER when the transport failed,
// -1 for any other failure.
//
// The command is built here on the pass-through rather than with sg3_utils' own WRITE BUFFER
// call: that call describes a transport failure (host or driver status) on stderr but then
// reports success, and an image the device never got must not count as downloaded.
[[nodiscard]] int SendWriteBuffer(int fd, int mode, int bufferId, std::span<uint8_t> data) {
    const auto length = static_cast<uint32_t>(data.size());
    uint8_t cdb[10] = {kWriteBuffer10,
                       static_cast<uint8_t>(mode & 0x1f),
                       static_cast<uint8_t>(bufferId),
                       0,
                       0,
                       0,  // buffer offset
                       static_cast<uint8_t>(length >> 16),
                       static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length),
                       0};
    uint8_t sense[kSenseLen] = {};

    PtObject pt(construct_scsi_pt_obj_with_fd(fd, 0));
    if (!pt) return -1;
    if (const int err = get_scsi_pt_os_err(pt.get()); err != 0) return sg_convert_errno(err);
    set_scsi_pt_cdb(pt.get(), cdb, sizeof(cdb));
    set_scsi_pt_sense(pt.get(), sense, sizeof(sense));
    set_scsi_pt_data_out(pt.get(), data.data(), static_cast<int>(length));
    const int ptRes = do_scsi_pt(pt.get(), fd, kWriteBufferTimeoutSecs, 0);

    int senseCat = 0;
    const int ret = sg_cmds_process_resp(pt.get(), "Write buffer", ptRes, true, 0, &senseCat);
    switch (get_scsi_pt_result_category(pt.get())) {
        case SCSI_PT_RESULT_OS_ERR:
            return sg_convert_errno(get_scsi_pt_os_err(pt.get()));
        case SCSI_PT_RESULT_TRANSPORT_ERR:
            return SG_LIB_CAT_OTHER;
        default:
            break;
    }
    if (ret == -1) return -1;  // a failure with no category of its own
    if (ret != -2) return 0;
    if (senseCat == SG_LIB_CAT_RECOVERED || senseCat == SG_LIB_CAT_NO_SENSE) return 0;
    return senseCat;
}

// The log text for a WRITE BUFFER result category other than success.
[[nodiscard]] const char* WriteBufferFailure(int res) {
    switch (res) {
        case SG_LIB_CAT_NOT_READY:
            return "Write buffer failed, device not ready, ";
        case SG_LIB_CAT_ILLEGAL_REQ:
            return "bad field in Write buffer cdb, ";
        case SG_LIB_CAT_UNIT_ATTENTION:
            return "Write buffer not done, unit attention, ";
        case SG_LIB_CAT_INVALID_OP:
            return "Write buffer command not supported, ";
        case SG_LIB_CAT_ABORTED_COMMAND:
            return "Write buffer, aborted command, ";
        default:
            return nullptr;
    }
}

}  // namespace

int VEXOSESFirmwareUpdate(const char* szDevPath, const char* szImagePath, int imageType) {
    return VEXOSESWriteBuffer(szDevPath, szImagePath, VEXO_SES_WRITE_BUFFER_MODE_DEFERRED,
                              imageType);
}

int VEXOSESWriteBuffer(const char* szDevPath, const char* szImagePath, int mode, int imageType) {
    if (szDevPath == nullptr) return -1;
    if (imageType != VEXO_SES_IMAGE_FIRMWARE && imageType != VEXO_SES_IMAGE_CONFIG) {
        VLOG_ERR("firmware type is not supported, device:%s" VLIBC_ERR_FMT, szDevPath,
                 VLIBC_ERR_ARGS);
        return -1;
    }

    std::unique_ptr<uint8_t, FreeDeleter> buffer(
        static_cast<uint8_t*>(std::calloc(VEXO_SES_IMAGE_BUFFER_SIZE, 1)));
    if (!buffer) {
        VLOG_ERR("failed to allocate memory for buffer" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return -1;
    }

    const char* image = szImagePath != nullptr ? szImagePath : "(null)";
    vexo::UniqueFd imageFd(szImagePath != nullptr ? ::open(szImagePath, O_RDONLY | O_CLOEXEC)
                                                  : -1);
    if (!imageFd) {
        VLOG_ERR("failed to open firmware file:%s" VLIBC_ERR_FMT, image, VLIBC_ERR_ARGS);
        return -1;
    }
    const ssize_t length = ::read(imageFd.get(), buffer.get(), VEXO_SES_IMAGE_BUFFER_SIZE);
    if (length < 0) {
        VLOG_ERR("failed to read from firmware file:%s" VLIBC_ERR_FMT, image, VLIBC_ERR_ARGS);
        return -1;
    }
    if (length == VEXO_SES_IMAGE_BUFFER_SIZE) {
        VLOG_ERR("firmware %s size should smaller than %d" VLIBC_ERR_FMT, image,
                 VEXO_SES_IMAGE_BUFFER_SIZE, VLIBC_ERR_ARGS);
        return -1;
    }

    vexo::UniqueFd devFd(::open(szDevPath, O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!devFd) {
        VLOG_ERR("failed to open device %s" VLIBC_ERR_FMT, szDevPath, VLIBC_ERR_ARGS);
        return -1;
    }

    const int res = SendWriteBuffer(devFd.get(), mode, imageType,
                                    {buffer.get(), static_cast<std::size_t>(length)});
    if (res == 0) return 0;
    if (const char* what = WriteBufferFailure(res)) {
        VLOG_ERR("%sdevice:%s" VLIBC_ERR_FMT, what, szDevPath, VLIBC_ERR_ARGS);
    } else {
        VLOG_ERR("Write buffer failed res=%d, device:%s" VLIBC_ERR_FMT, res, szDevPath,
                 VLIBC_ERR_ARGS);
    }
    return -1;
}

// ---- SMP DISCOVER LIST --------------------------------------------------------------------------

namespace {

constexpr std::size_t kSmpRequestLen = 32;  // 28 request bytes and the CRC
constexpr std::size_t kSmpResponseLen = 1028;
constexpr uint8_t kSmpFrameRequest = 0x40;
constexpr uint8_t kSmpFrameResponse = 0x41;
constexpr uint8_t kSmpDiscoverList = 0x20;
constexpr uint8_t kMaxDescriptors = 40;
constexpr uint8_t kShortDescriptors = 0x01;
constexpr uint8_t kResultPhyMissing = 0x10;
constexpr uint8_t kResultPhyVacant = 0x16;
constexpr uint8_t kVirtualDirectRouting = 0x80;
constexpr std::size_t kFirstDescriptor = 48;
constexpr std::size_t kDescriptorLen = 24;
constexpr unsigned kSmpTimeoutMs = 60000;

using SmpRequest = std::array<uint8_t, kSmpRequestLen>;
using SmpResponse = std::array<uint8_t, kSmpResponseLen>;

[[nodiscard]] SmpRequest DiscoverListRequest() {
    SmpRequest req{};
    req[0] = kSmpFrameRequest;
    req[1] = kSmpDiscoverList;
    req[2] = 0xFF;  // allocated response length: as much as there is
    req[3] = 0x06;  // request length in dwords, CRC excluded
    req[8] = 0;     // starting phy identifier
    req[9] = kMaxDescriptors;
    req[10] = 0;  // phy filter: all phys
    req[11] = kShortDescriptors;
    return req;
}

struct FunctionResultName {
    uint8_t code;
    const char* text;
};

constexpr FunctionResultName kFunctionResults[] = {
    {0x00, "SMP function accepted"},
    {0x01, "SMP function unknown"},
    {0x02, "SMP function failed"},
    {0x03, "Invalid request frame length"},
    {0x04, "Invalid expander change count"},
    {0x05, "Busy"},
    {0x06, "Incomplete descriptor list"},
    {0x10, "Phy does not exist"},
    {0x11, "Index does not exist"},
    {0x12, "Phy does not support SATA"},
    {0x13, "Unknown phy operation"},
    {0x14, "Unknown phy test function"},
    {0x15, "Phy test function in progress"},
    {0x16, "Phy vacant"},
    {0x17, "Unknown phy event source"},
    {0x18, "Unknown descriptor type"},
    {0x19, "Unknown phy filter"},
    {0x1a, "Affiliation violation"},
    {0x20, "SMP zone violation"},
    {0x21, "No management access rights"},
    {0x22, "Unknown enable disable zoning value"},
    {0x23, "Zone lock violation"},
    {0x24, "Not activated"},
    {0x25, "Zone group out of range"},
    {0x26, "No physical presence"},
    {0x27, "Saving not supported"},
    {0x28, "Source zone group does not exist"},
    {0x29, "Disabled password not supported"},
};

[[nodiscard]] const char* FunctionResultText(uint8_t code) {
    for (const auto& r : kFunctionResults)
        if (r.code == code) return r.text;
    return "Unknown function result code";
}

// The expander's directory under /sys/class/sas_device with that SAS address ("" when none, or
// when an address file cannot be opened).
[[nodiscard]] std::string FindExpanderDir(uint64_t sasAddress) {
    GlobMatches matches("/sys/class/sas_device/expander-*");
    for (std::size_t i = 0; i < matches.size(); ++i) {
        const std::string file = std::string(matches[i]) + "/sas_address";
        vexo::UniqueFile f(std::fopen(file.c_str(), "re"));
        if (!f) return {};
        unsigned long long addr = 0;
        if (std::fscanf(f.get(), "%llx", &addr) != 1) continue;
        if (addr == sasAddress) return matches[i];
    }
    return {};
}

// A device node made for one open in a private directory under /dev (file systems such as /tmp
// and /run are usually mounted without device nodes); node and directory go with the object.
class TempNode {
  public:
    TempNode() = default;
    TempNode(const TempNode&) = delete;
    TempNode& operator=(const TempNode&) = delete;
    ~TempNode() {
        if (!node_.empty()) ::unlink(node_.c_str());
        if (!dir_.empty()) ::rmdir(dir_.c_str());
    }
    // Makes the character device node; its path, or "" when it cannot be made.
    [[nodiscard]] const std::string& Make(dev_t dev) {
        char tmpl[] = "/dev/.vexosmp.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return node_;
        dir_ = tmpl;
        const std::string path = dir_ + "/bsg";
        if (::mknod(path.c_str(), S_IFCHR | 0600, dev) == 0) node_ = path;
        return node_;
    }

  private:
    std::string dir_;
    std::string node_;
};

// Opens the expander's bsg node: the device manager's /dev/bsg/<name> when it is there, else a
// node made for the open from the sysfs device number. An invalid descriptor on failure.
[[nodiscard]] vexo::UniqueFd OpenSmpTarget(const std::string& sysfsPath) {
    const std::string name(LastComponent(sysfsPath));
    const std::string devNode = "/dev/bsg/" + name;
    if (::access(devNode.c_str(), F_OK) == 0)
        return vexo::UniqueFd(::open(devNode.c_str(), O_RDWR | O_CLOEXEC));

    dev_t dev = 0;
    bool opened = false;
    if (!ReadDevNumber(sysfsPath + "/dev", dev, opened)) return {};
    TempNode tmp;
    const std::string& path = tmp.Make(dev);
    if (path.empty()) return {};
    return vexo::UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
}

// Sends one SMP request and receives the response: the response length, or -1 after the failure
// was written to stderr.
[[nodiscard]] int SmpExchange(int fd, std::span<const uint8_t> request,
                              std::span<uint8_t> response) {
    sg_io_v4 hdr{};
    hdr.guard = 'Q';
    hdr.protocol = BSG_PROTOCOL_SCSI;
    hdr.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
    hdr.dout_xfer_len = static_cast<uint32_t>(request.size());
    hdr.dout_xferp = reinterpret_cast<uintptr_t>(request.data());
    hdr.din_xfer_len = static_cast<uint32_t>(response.size());
    hdr.din_xferp = reinterpret_cast<uintptr_t>(response.data());
    hdr.timeout = kSmpTimeoutMs;
    if (::ioctl(fd, SG_IO, &hdr) < 0) {
        std::fprintf(stderr, "smp_send_req failed, res=%d\n", -1);
        std::fprintf(stderr, "    try adding '-v' option for more debug\n");
        return -1;
    }
    const int transportError = hdr.driver_status != 0      ? static_cast<int>(hdr.driver_status)
                               : hdr.transport_status != 0 ? static_cast<int>(hdr.transport_status)
                                                           : static_cast<int>(hdr.device_status);
    if (transportError != 0) {
        std::fprintf(stderr, "smp_send_req transport_error=%d\n", transportError);
        return -1;
    }
    const int resid = hdr.din_resid;
    if (resid < 0 || static_cast<uint32_t>(resid) > hdr.din_xfer_len)
        return static_cast<int>(hdr.din_xfer_len);
    return static_cast<int>(hdr.din_xfer_len) - resid;
}

using PhyList = std::unique_ptr<VEXO_SMP_PHY_INFO, decltype([](VEXO_SMP_PHY_INFO* p) {
                                    (void)VEXOSMPExpanderPhyListFree(p);
                                })>;

}  // namespace

int VEXOSMPDiscoverListParse(const uint8_t* pResponse, int cbResponse,
                             VEXO_SMP_PHY_INFO** ppList) {
    if (ppList == nullptr || (pResponse == nullptr && cbResponse > 0)) return -1;
    const std::size_t len =
        cbResponse <= 0 ? 0
                        : std::min(static_cast<std::size_t>(cbResponse), kSmpResponseLen);
    const std::span<const uint8_t> resp(pResponse, len);

    if (len < 4) {
        std::fprintf(stderr, "response too short, len=%d\n", cbResponse);
        return -1;
    }
    if (resp[0] != kSmpFrameResponse) {
        std::fprintf(stderr, "expected SMP frame response type, got=0x%x\n", resp[0]);
        return -1;
    }
    if (resp[1] != kSmpDiscoverList) {
        std::fprintf(stderr, "Expected function code=0x%x, got=0x%x\n", kSmpDiscoverList, resp[1]);
        return -1;
    }
    if (resp[2] == kResultPhyMissing) return -1;
    if (resp[2] != 0) {
        std::fprintf(stderr, "Discover list result: %s\n", FunctionResultText(resp[2]));
        return -1;
    }

    const std::size_t count = len > 9 ? resp[9] : 0;
    PhyList head;
    VEXO_SMP_PHY_INFO* last = nullptr;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = kFirstDescriptor + kDescriptorLen * k;
        if (at + kDescriptorLen > len) break;
        const auto d = resp.subspan(at, kDescriptorLen);
        if (d[1] == kResultPhyMissing || d[1] == kResultPhyVacant) continue;
        if (d[6] == kVirtualDirectRouting) continue;
        auto* node = static_cast<VEXO_SMP_PHY_INFO*>(std::calloc(1, sizeof(VEXO_SMP_PHY_INFO)));
        if (node == nullptr) return -1;
        node->phyIndex = static_cast<uint32_t>(k);
        node->attachedDeviceType = (d[2] >> 4) & 0x07;
        node->attachedPhyID = d[10];
        uint64_t addr = 0;
        for (std::size_t i = 12; i < 20; ++i) addr = (addr << 8) | d[i];
        node->attachedSASAddress = addr;
        if (last == nullptr)
            head.reset(node);
        else
            last->next = node;
        last = node;
    }
    if (head) *ppList = head.release();
    return 0;
}

int VEXOSMPExpanderPhyEnum(uint64_t sasAddress, VEXO_SMP_PHY_INFO** ppList) {
    if (ppList == nullptr) return -1;
    const std::string expanderDir = FindExpanderDir(sasAddress);
    if (expanderDir.empty()) return -1;
    const std::string bsgPath = "/sys/class/bsg/" + std::string(LastComponent(expanderDir));
    if (bsgPath.size() > 1024) return -1;

    SmpResponse response{};
    int got = 0;
    {
        vexo::UniqueFd fd = OpenSmpTarget(bsgPath);
        if (!fd) return -1;
        const SmpRequest request = DiscoverListRequest();
        got = SmpExchange(fd.get(), request, response);
    }
    if (got < 0) return -1;
    return VEXOSMPDiscoverListParse(response.data(), got, ppList);
}

int VEXOSMPExpanderPhyListFree(VEXO_SMP_PHY_INFO* pList) {
    if (pList == nullptr) return -1;
    while (pList != nullptr) std::free(std::exchange(pList, pList->next));
    return 0;
}
