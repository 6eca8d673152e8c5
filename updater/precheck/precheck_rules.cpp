// The rules of the pre-update check: the hard rules that block an update and the soft rules that
// only inform, over the running system's packages, services, volumes, drives and expansion units
// and the release unpacked beside the program.
#define VLOG_SOURCE "updater_util"

#include <fcntl.h>
#include <glob.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/fd_write.h"
#include "core/kvfile.h"
#include "core/proc.h"
#include "core/service.h"
#include "core/str.h"
#include "core/szlist.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "core/volume.h"
#include "enclosure/fw_record.h"
#include "enclosure/fw_update.h"
#include "hardware/disk.h"
#include "updater/precheck/ccc.h"
#include "updater/precheck/precheck.h"

namespace updt::precheck {

namespace {

using SzList = vexo::SzBlock<VLIBSZLIST, VLIBCSzListFree>;

constexpr std::size_t kReasonMax = 8192;
constexpr std::size_t kShortTextMax = 512;
constexpr std::size_t kLongTextMax = 1024;
constexpr int kListCapacity = 512;

constexpr const char* kPackageTool = "/usr/vexo/bin/vexopkg";
constexpr const char* kDzemTool = "/var/packages/Docker/target/tool/dzemctl";
constexpr const char* kVideoInfo = "/var/packages/Reelvane/INFO";
constexpr const char* kDocumentInfo = "/var/packages/Cellora/INFO";
constexpr const char* kCloudInfo = "/var/packages/Nimbara/INFO";
constexpr const char* kSkipDrCheck = "/tmp/.skip_dr_upgrade_check";
constexpr const char* kDiskDbArchive = "DiskCompatibilityDB.tar";
constexpr const char* kDiskDbPattern = "disk-compatibility/*.version";
constexpr const char* kDiskDbInstalled = "/var/lib/disk-compatibility/";
constexpr const char* kFullVolumeRule = "CheckPackageSizeFullVolume";

// A LUN volume needs more than this much room for the update.
constexpr uint64_t kLunVolumeMinFree = 104857600;
// Running builds up to this one must first take an intermediate release.
constexpr int kMinimumBuild = 7320;
// The directory server runs beside the cluster without trouble from this build on.
constexpr int kLdapWithClusterBuild = 15016;
// Video package builds up to this one do not run on the new release.
constexpr long kVideoMinBuild = 1554;

[[nodiscard]] std::string Cut(std::string text, std::size_t cb) {
    if (cb > 0 && text.size() >= cb) text.resize(cb - 1);
    return text;
}

// A paragraph of the soft verdict: the text and a line break.
[[nodiscard]] std::string Paragraph(std::string_view text, std::size_t cb) {
    return Cut(std::string(text) + "<br>", cb);
}

[[nodiscard]] bool Exists(const char* szPath) {
    return ::access(szPath, F_OK) == 0;
}

// The "version" of a package's INFO file; false when it cannot be read.
[[nodiscard]] bool PackageVersion(const char* szInfo, char (&szVersion)[32]) {
    return VLIBCFileGetKeyValue(szInfo, "version", szVersion, sizeof szVersion, 0) > 0;
}

[[nodiscard]] bool IsPackageEnabled(std::string_view id) {
    const std::string path = "/var/packages/" + std::string(id) + "/enabled";
    return VLIBCFileIsRegular(path.c_str()) == 1;
}

// ---- Rule tables ----

struct PackageRow {
    const char* id;    // directory under /var/packages/
    const char* name;  // shown to the user
};

constexpr std::array<PackageRow, 2> kIncompatiblePackages = {{
    {"Curiox", "Curiox"},
    {"Plexaro", "Plexaro"},
}};

constexpr std::array<PackageRow, 5> kNeverSupportedPackages = {{
    {"Voxtane", "Voxtane"},
    {"Spreadrix", "Spreadrix"},
    {"EpochSave", "Epoch Save"},
    {"CloudLift", "Cloud Lift"},
    {"Wardenix", "Wardenix Guard"},
}};

constexpr std::array<const char*, 1> kClusterConflictPackages = {"Bulkara"};

// The intermediate release a running system must take first, by its version code and build.
[[nodiscard]] const char* RequiredRelease(int versionCode, int buildnumber) {
    if (versionCode <= 200) return "2.1";
    if (versionCode <= 402) return "4.3";
    if (versionCode <= 499) return "5.0";
    return buildnumber <= 5564 ? "5.2-5565" : "6.0-7321";
}

// A list of the package items, "" when empty or when it cannot be dumped.
[[nodiscard]] std::string Items(const VLIBSZLIST* pList, const char* szWhich) {
    std::array<char, 2048> buf{};
    if (VLIBCSzListDump2Str(pList, "", buf.data(), static_cast<int>(buf.size())) < 0) {
        VLOG_ERR("Failed to dump %s list to string", szWhich);
        return {};
    }
    return buf.data();
}

// Appends the list items of the enabled packages of the table.
template <std::size_t N>
void CollectEnabled(const std::array<PackageRow, N>& rows, SzList& list) {
    for (const PackageRow& row : rows) {
        if (!IsPackageEnabled(row.id)) continue;
        const std::string item =
            Cut(std::string("<li style=\"list-style-position: inside;\">") + row.name + "</li>",
                kLongTextMax);
        if (VLIBCSzListPush(list.addr(), item.c_str()) < 0) {
            VLOG_ERR("Failed to append %s to list", row.name);
        }
    }
}

// The running system's record of "/"; false (logged) when it cannot be read.
[[nodiscard]] bool RunningSystem(UPDT_SYS_INFO& sys, const char* szTrail = "") {
    int err = 0;
    if (UPDTSysInfoGet("/", &sys, &err) == 0) return true;
    VLOG_ERR("Failed to get system info, errorNum = %d%s", err, szTrail);
    return false;
}

// The LUN configuration of a volume counts when it is a regular file with at least one section.
[[nodiscard]] bool HasLunConfig(const std::string& path, SzList& sections) {
    if (VLIBCFileIsRegular(path.c_str()) != 1) return false;
    VLIBCSzListReset(sections.get());
    return VLIBCFileEnumSection(path.c_str(), sections.addr()) >= 0 && sections->nItem > 0;
}

// Twice the package size in KiB; none for a negative size or one whose double overflows.
[[nodiscard]] std::optional<uint64_t> TwicePackageKiB(int64_t packageKiB) {
    int64_t twice = 0;
    if (packageKiB < 0 || __builtin_mul_overflow(packageKiB, int64_t{2}, &twice)) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(twice);
}

// Opens a file of the drive database for reading: a regular file only, never through a link and
// never waiting on a pipe. Invalid with errno set otherwise.
[[nodiscard]] vexo::UniqueFd OpenDbFile(const std::string& path) {
    vexo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return vexo::UniqueFd();
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return vexo::UniqueFd();
    }
    return fd;
}

// One "%ld" number at the start of a version file; false (logged) when it cannot be read.
[[nodiscard]] bool ReadVersionNumber(const std::string& path, long& value) {
    vexo::UniqueFd fd = OpenDbFile(path);
    vexo::UniqueFile file(fd ? ::fdopen(fd.get(), "r") : nullptr);
    if (!file) {
        VLOG_ERR("%s not exist", path.c_str());
        return false;
    }
    (void)fd.release();  // the stream owns it now
    if (std::fscanf(file.get(), "%ld", &value) != 1) {
        VLOG_ERR("Fail to fscanf from %s", path.c_str());
        return false;
    }
    return true;
}

void LogMoveFailed(const std::string& from, const std::string& to) {
    VLOG_ERR("mv %s %s failed\n", from.c_str(), to.c_str());
    VLOG_ERR("Fail to update %s with %s", to.c_str(), from.c_str());
}

// ".<name><suffix>" in the folder of PATH (a path with a folder).
[[nodiscard]] std::string TempName(const std::string& path, std::string_view suffix) {
    const auto slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + std::string(suffix);
}

// Flushes the folder of PATH, so that a rename in it is on disk. False with errno set.
[[nodiscard]] bool FlushFolder(const std::string& path) {
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    const vexo::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.get()) == 0;
}

// A release file brought into the installed database folder. The release lies on another file
// system, so the file is copied under a temporary name beside its target and flushed first; only
// Commit() renames the whole copy over the target and flushes the folder. A copy cut short (full
// or unwritable folder) never takes the target's name, and goes away with its owner.
class StagedCopy {
  public:
    explicit StagedCopy(std::string target) : target_(std::move(target)) {}
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    ~StagedCopy() {
        const int saved = errno;
        if (isCreated_ && !isCommitted_) (void)::unlink(temp_.c_str());
        errno = saved;
    }

    // Copies szSource (a regular file) to the temporary name and flushes it. False with errno set.
    [[nodiscard]] bool Write(const std::string& source) {
        vexo::UniqueFd in = OpenDbFile(source);
        struct stat st {};
        if (!in || ::fstat(in.get(), &st) != 0) return false;
        // A temporary file of an interrupted refresh is stale.
        (void)::unlink(temp_.c_str());
        vexo::UniqueFd out(
            ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) return false;
        isCreated_ = true;
        char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            if (!vexo::WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n))))
                return false;
        }
        return ::fchmod(out.get(), st.st_mode & 07777) == 0 && ::fsync(out.get()) == 0 &&
               ::close(out.release()) == 0;
    }
    // Renames the flushed copy over the target and flushes the folder. False with errno set;
    // IsCommitted() tells whether the rename itself took place.
    [[nodiscard]] bool Commit() {
        if (::rename(temp_.c_str(), target_.c_str()) != 0) return false;
        isCommitted_ = true;
        return FlushFolder(target_);
    }
    [[nodiscard]] bool IsCommitted() const { return isCommitted_; }

  private:
    std::string target_;
    std::string temp_ = TempName(target_, ".updt-tmp");
    bool isCreated_ = false;
    bool isCommitted_ = false;
};

// The installed database kept under a second name (a hard link, so nothing is copied) while the
// new pair takes its place, so that the old pair can be put back when the version file cannot
// follow its database. The second name goes away with its owner.
class KeptInstalledDb {
  public:
    explicit KeptInstalledDb(std::string installed)
        : installed_(std::move(installed)), kept_(TempName(installed_, ".updt-old")) {}
    KeptInstalledDb(const KeptInstalledDb&) = delete;
    KeptInstalledDb& operator=(const KeptInstalledDb&) = delete;
    ~KeptInstalledDb() {
        const int saved = errno;
        if (isKept_) (void)::unlink(kept_.c_str());
        errno = saved;
    }

    // Links the installed database (when there is one) to the second name. False with errno set.
    [[nodiscard]] bool Keep() {
        (void)::unlink(kept_.c_str());
        if (::link(installed_.c_str(), kept_.c_str()) == 0) {
            isKept_ = true;
            return true;
        }
        return errno == ENOENT;
    }
    // Puts the kept database back under its name (or removes the new one where none was
    // installed), and flushes the folder.
    void Restore() {
        const int saved = errno;
        if (isKept_ ? ::rename(kept_.c_str(), installed_.c_str()) == 0
                    : ::unlink(installed_.c_str()) == 0) {
            isKept_ = false;
            (void)FlushFolder(installed_);
        }
        errno = saved;
    }

  private:
    std::string installed_;
    std::string kept_;
    bool isKept_ = false;
};

// Installs the release's database and its version file over the installed pair. The installed
// version number is what decides whether a later check installs again, so it is raised only
// once its database is wholly in place and flushed: both files are copied and flushed beside
// their targets, the database is renamed into place, and the version file last. Any failure
// leaves the installed pair as it was (the old database is kept under a second name until the
// version file has followed it), so that a later check installs the pair again.
void InstallDb(const std::string& newDb, const std::string& newVersion, const std::string& oldDb,
               const std::string& oldVersion) {
    StagedCopy db(oldDb);
    StagedCopy version(oldVersion);
    if (!db.Write(newDb)) return LogMoveFailed(newDb, oldDb);
    if (!version.Write(newVersion)) return LogMoveFailed(newVersion, oldVersion);
    KeptInstalledDb kept(oldDb);
    if (!kept.Keep()) return LogMoveFailed(newDb, oldDb);
    if (!db.Commit()) {
        if (db.IsCommitted()) kept.Restore();
        return LogMoveFailed(newDb, oldDb);
    }
    // Once the version file's rename took place the new pair stands, even if the flush after it
    // failed.
    if (!version.Commit()) {
        if (!version.IsCommitted()) kept.Restore();
        return LogMoveFailed(newVersion, oldVersion);
    }
    // Moved, as far as the release is concerned.
    (void)::unlink(newDb.c_str());
    (void)::unlink(newVersion.c_str());
}

// Brings one installed database up to the release's copy whose version file is szMatch.
// False ends the walk over the matches.
[[nodiscard]] bool RefreshOneDb(const char* szMatch) {
    std::unique_ptr<char, decltype(&std::free)> baseCopy(::strdup(szMatch), std::free);
    std::unique_ptr<char, decltype(&std::free)> dirCopy(::strdup(szMatch), std::free);
    if (!baseCopy || !dirCopy) {
        VLOG_ERR("Failed to strdup, err=%m");
        return false;
    }
    std::string name(::basename(baseCopy.get()));
    name = Cut(std::move(name), 128);
    const std::string_view dir(::dirname(dirCopy.get()));
    const auto dot = name.find(".version");
    if (dot == std::string::npos) {
        VLOG_ERR("Failed to strstr");
        return false;
    }
    name.resize(dot);
    const std::string newVersion(szMatch);
    const std::string newDb = std::string(dir) + "/" + name + ".db";
    const std::string oldDb = kDiskDbInstalled + name + ".db";
    const std::string oldVersion = kDiskDbInstalled + name + ".version";

    if (Exists(oldVersion.c_str())) {
        long installed = 0;
        long offered = 0;
        if (!ReadVersionNumber(oldVersion, installed) || !ReadVersionNumber(newVersion, offered)) {
            return true;
        }
        if (installed >= offered) return true;
    }
    InstallDb(newDb, newVersion, oldDb, oldVersion);
    return true;
}

}  // namespace

// ---- Texts and verdict ----

std::string Text(const Context& ctx, const char* szKey, std::size_t cb) {
    std::string text(cb, '\0');
    if (VLIBCFileGetKeyValue(ctx.strings.c_str(), szKey, text.data(), static_cast<int>(cb), 0) <=
        0) {
        VLOG_ERR("Failed to find key " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return {};
    }
    text.resize(std::strlen(text.c_str()));
    return text;
}

// The string table ships with the release, outside the program, yet some of its texts carry
// placeholders. Handing such a text to printf as its format would let a stray conversion ("%n",
// "%d", a second "%s", a huge width) read or write memory that was never passed. So the texts are
// never formats: each "%s" takes the next of the arguments the rule gives, and nothing else in
// them is interpreted. A well-formed table reads exactly as printf would have filled it.
std::string FillTemplate(std::string_view tmpl, std::initializer_list<std::string_view> args,
                         std::size_t cb) {
    std::string out;
    auto next = args.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        if (c == '%' && i + 1 < tmpl.size()) {
            const char conv = tmpl[i + 1];
            if (conv == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
            if (conv == 's' && next != args.end()) {
                out.append(*next++);
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return Cut(std::move(out), cb);
}

void SetResult(const char* szKey, std::string_view value) {
    const std::string text(value);
    if (VLIBCFileSetKeyValue(UPDT_PRECHECK_RESULT, szKey, text.c_str(), nullptr) < 0) {
        VLOG_ERR("Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
}

void Block(std::string_view reason) {
    SetResult("can_continue", "no");
    SetResult("reason", reason);
}

// ---- Hard rules ----

Hard CheckVmClusterHard(const Context& ctx) {
    const int result = UPDTCccHardCheck();
    if (result == 0) return Hard::kPass;
    if (result != 1 && result != 2) {
        VLOG_ERR("Unknown error %d when precheck", result);
        return Hard::kPass;
    }
    Block(Text(ctx, "vmm_incompatible_upgrade_suggest", kReasonMax));
    VLOG_ERR("vmm related check fail %d.", result);
    return Hard::kStop;
}

Hard CheckMinimumVersion(const Context& ctx) {
    UPDT_SYS_INFO sys{};
    if (!RunningSystem(sys)) {
        VLOG_ERR("Failed to parse version to update");
        return Hard::kStop;
    }
    std::string reason;
    if (sys.buildnumber <= kMinimumBuild) {
        VLOG_ERR("orgZEMVersion=%d", sys.versionCode);
        const std::string tmpl = Text(ctx, "not_enough_version", kShortTextMax);
        const std::string label = Cut(
            std::string(sys.osName) + " " + RequiredRelease(sys.versionCode, sys.buildnumber), 128);
        reason = FillTemplate(tmpl, {label}, kReasonMax);
        Block(reason);
    }
    if (reason.empty()) return Hard::kPass;
    VLOG_ERR("Version not enough");
    return Hard::kStop;
}

Hard CheckLunVolumeSpace(const Context& ctx) {
    constexpr const char* kClosing =
        "Failed to pass free volume space hard check for iSCSI LUN updater.";
    SzList sections(VLIBCSzListAlloc(kListCapacity));
    if (!sections) {
        VLOG_ERR("Failed to allocate memory for list. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        VLOG_ERR("%s", kClosing);
        return Hard::kStop;
    }
    std::unique_ptr<VOL_INFO, decltype(&VLIBCVolumeInfoListFree)> volumes(
        VLIBCVolumeMountVolAllEnum(0, VOL_LOC_INTERNAL | VOL_LOC_EUNIT, 0),
        VLIBCVolumeInfoListFree);
    for (const VOL_INFO* pVol = volumes.get(); pVol; pVol = pVol->pNext) {
        const std::string mount = pVol->szMountPoint;
        if (VLIBCFSGetFSAvailSize(mount.c_str()) > kLunVolumeMinFree) continue;
        if (!HasLunConfig(mount + "/@iSCSITrg/iscsi_lun.conf", sections) &&
            !HasLunConfig(mount + "/@iSCSI/LUN/iscsi_lun.conf", sections)) {
            continue;
        }
        VLOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", mount.c_str());
        const std::string text = Text(ctx, "full_volume_desc", kShortTextMax);
        Block(Cut(text + "<br>[" + Cut(mount, 32) + "]", kShortTextMax));
        VLOG_ERR("%s", kClosing);
        return Hard::kStop;
    }
    return Hard::kPass;
}

Hard CheckDirectoryServerWithCluster(const Context& ctx) {
    constexpr const char* kClosing = "Failed to check ldap server enable state.";
    UPDT_SYS_INFO sys{};
    if (!RunningSystem(sys)) {
        VLOG_ERR("%s", kClosing);
        return Hard::kStop;
    }
    if (sys.buildnumber > kLdapWithClusterBuild) return Hard::kPass;
    if (VLIBCServiceIsEnabled("ldap-server") != 1) return Hard::kPass;
    Block(Paragraph(Text(ctx, "ldap_with_vha_desc", kShortTextMax), kShortTextMax));
    VLOG_ERR("%s", kClosing);
    return Hard::kStop;
}

Hard CheckClusterPackages(const Context& ctx) {
    std::string names;
    for (const char* szId : kClusterConflictPackages) {
        if (VLIBCExec(kPackageTool, "version", szId, nullptr, nullptr) != 0) continue;
        if (!names.empty()) names += ", ";
        names = Cut(names + szId, kShortTextMax);
    }
    if (names.empty()) return Hard::kPass;
    Block(FillTemplate(Text(ctx, "not_supported_pkg_for_vha", kShortTextMax), {names},
                       kShortTextMax));
    VLOG_ERR("Failed to check if any conflict pkg exists.");
    return Hard::kStop;
}

Hard CheckDisasterRecovery(const Context& ctx) {
    if (VLIBCConfSystemdrRunning() != 1 || Exists(kSkipDrCheck)) return Hard::kPass;
    Block(Paragraph(Text(ctx, "block_new_zem_dr_desc", kShortTextMax), kShortTextMax));
    VLOG_ERR("Failed to upgrade due to some reason in Q7DR.");
    return Hard::kStop;
}

Hard CheckContainerInstances(const Context& ctx) {
    if (VLIBCFileIsRegular(kDzemTool) != 1) return Hard::kPass;
    if (VLIBCExec(kDzemTool, "--check-dzem-exist", nullptr, nullptr, nullptr) != 0) {
        return Hard::kPass;
    }
    Block(Text(ctx, "ZEM7_not_support_dzem", kLongTextMax));
    VLOG_ERR("Failed to upgrade because DZEM exists.");
    return Hard::kStop;
}

Hard CheckVideoPackage(const Context& ctx) {
    if (!Exists(kVideoInfo)) {
        VLOG_ERR("Reelvane INFO access failed");
        return Hard::kPass;
    }
    constexpr const char* kClosing = "Failed to parse version to update";
    char szVersion[32] = {};
    if (!PackageVersion(kVideoInfo, szVersion)) {
        VLOG_ERR("Failed to get Reelvane's version " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        VLOG_ERR("%s", kClosing);
        return Hard::kStop;
    }
    SzList pieces(VLIBCSzListAlloc(kListCapacity));
    if (!pieces) {
        VLOG_ERR("Failed to allocate memory " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        VLOG_ERR("%s", kClosing);
        return Hard::kStop;
    }
    const int n = VLIBCStrTok(szVersion, "-", pieces.addr());
    if (n < 0) {
        VLOG_ERR("Failed to get Reelvane token from %s. " VLIBC_ERR_FMT, szVersion, VLIBC_ERR_ARGS);
        VLOG_ERR("%s", kClosing);
        return Hard::kStop;
    }
    if (n == 0) {
        VLOG_ERR("Failed to get Reelvane version from %s", szVersion);
        VLOG_ERR("%s", kClosing);
        return Hard::kStop;
    }
    if (pieces->nItem > 1 &&
        std::strtol(VLIBCSzListGet(pieces.get(), 1), nullptr, 10) > kVideoMinBuild) {
        return Hard::kPass;
    }
    const std::string tmpl = Text(ctx, "update_to_new_reelvane", kShortTextMax);
    UPDT_SYS_INFO sys{};
    const std::string osName = RunningSystem(sys, ". ") ? sys.osName : "";
    Block(FillTemplate(tmpl, {osName, osName}, kLongTextMax));
    VLOG_ERR("Version not enough: Reelvane");
    return Hard::kStop;
}

// ---- Soft rules ----

bool CheckPackages(const Context& ctx, std::string& paragraph) {
    SzList incompatible(VLIBCSzListAlloc(kListCapacity));
    SzList neverSupported(VLIBCSzListAlloc(kListCapacity));
    if (!incompatible || !neverSupported) {
        VLOG_ERR("Failed to allocate list");
        return false;
    }
    CollectEnabled(kIncompatiblePackages, incompatible);
    CollectEnabled(kNeverSupportedPackages, neverSupported);
    if (incompatible->nItem == 0 && neverSupported->nItem == 0) return true;

    const std::string incompatibleText = Text(ctx, "incompatible_desc", kShortTextMax);
    const std::string neverText = Text(ctx, "never_support_desc", kShortTextMax);
    const std::string incompatibleItems = Items(incompatible.get(), "incompatible");
    const std::string neverItems = Items(neverSupported.get(), "never_support");
    if (incompatible->nItem > 0) paragraph += incompatibleText + incompatibleItems + "<br>";
    if (neverSupported->nItem > 0) paragraph += neverText + neverItems + "<br>";
    paragraph = Cut(std::move(paragraph), kReasonMax);
    return true;
}

bool CheckPackageSizeFullVolume(const Context& ctx, const UPDT_PATCH_INFO& patch,
                                std::string& paragraph) {
    SzList paths(VLIBCSzListAlloc(kListCapacity));
    if (!paths) {
        VLOG_ERR("Failed to allocate list");
        return false;
    }
    // Room for twice the packages. A negative size, or one whose double leaves the 64-bit range,
    // is no real size: no volume holds it, whatever the volumes are.
    const std::optional<uint64_t> needKiB = TwicePackageKiB(patch.packageextractsize);
    const FS_PATH_FILTER filter{"/volume", FS_PATH_RW};
    bool hasSpace = false;
    if (VLIBCFSPathEnum(&filter, paths.addr()) < 0) {
        VLOG_ERR("Failed to enumerate file system path, errno=%d \n", errno);
    } else {
        int external = 0;
        for (int i = 0; i < paths->nItem && !hasSpace; ++i) {
            const char* szPath = VLIBCSzListGet(paths.get(), i);
            VOL_PATH vol{};
            if (VLIBCVolumePathParse(szPath, &vol) != 1 || vol.location != VOL_LOC_INTERNAL) {
                ++external;
                continue;
            }
            const uint64_t availKiB = VLIBCFSGetFSAvailSize(szPath) / 1024;
            hasSpace = needKiB && availKiB > *needKiB;
        }
        if (!hasSpace && needKiB && external == paths->nItem) {
            hasSpace = true;
        } else if (!hasSpace) {
            VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kFullVolumeRule,
                     paths->nItem, external);
        }
    }
    VLOG_ERR("%s, err=%d", kFullVolumeRule, hasSpace ? 0 : -1);
    if (!hasSpace)
        paragraph = Paragraph(Text(ctx, "full_volume_desc", kShortTextMax), kShortTextMax);
    return true;
}

std::string CheckDocumentSuite(const Context& ctx) {
    if (!Exists(kDocumentInfo)) return {};
    char szVersion[32] = {};
    if (!PackageVersion(kDocumentInfo, szVersion)) {
        VLOG_ERR("Failed to get Deskora version " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return {};
    }
    SzList pieces(VLIBCSzListAlloc(kListCapacity));
    if (!pieces) {
        VLOG_ERR("Failed to allocate memory " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return {};
    }
    const int n = VLIBCStrTok(szVersion, ".", pieces.addr());
    if (n < 0) {
        VLOG_ERR("Failed to get Deskora token from %s. " VLIBC_ERR_FMT, szVersion, VLIBC_ERR_ARGS);
        return {};
    }
    if (n == 0) {
        VLOG_ERR("Failed to get Deskora version from %s", szVersion);
        return {};
    }
    const long major = std::strtol(VLIBCSzListGet(pieces.get(), 0), nullptr, 10);
    if (major == 0 || major > 2) return {};
    const char* szKey = VLIBCFileIsRegular(kCloudInfo) == 1 ? "update_to_deskora3_and_replace_cloud"
                                                            : "update_to_deskora3";
    return Paragraph(Text(ctx, szKey, kShortTextMax), kShortTextMax);
}

std::string CheckVmClusterSoft(const Context& ctx) {
    const int result = UPDTCccSoftCheck();
    if (result == 1) {
        return Paragraph(Text(ctx, "vmm_will_enter_incompatible_after_update_desc", kShortTextMax),
                         kShortTextMax);
    }
    if (result != 0) VLOG_ERR("VMM precheck softcheck error: [%d].", result);
    return {};
}

void RefreshDiskCompatibilityDb(const Context& ctx) {
    const std::string archive = ctx.dir + "/" + kDiskDbArchive;
    if (!Exists(archive.c_str())) {
        VLOG_ERR("%s does not exist", archive.c_str());
        return;
    }
    const int status = VLIBCExec("/bin/tar", "-xf", archive.c_str(), "-C", ctx.dir.c_str());
    if (status != 0) {
        VLOG_ERR("untar fail: %d", status);
        return;
    }
    const std::string pattern = ctx.dir + "/" + kDiskDbPattern;
    glob_t matches{};
    // Released in every case, also after a failed expansion.
    const std::unique_ptr<glob_t, decltype(&::globfree)> release(&matches, ::globfree);
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &matches) != 0) {
        VLOG_ERR("fail to glob %s", pattern.c_str());
        return;
    }
    for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
        if (!RefreshOneDb(matches.gl_pathv[i])) break;
    }
}

std::string CheckDriveFirmware(const Context& ctx, const UPDT_PATCH_INFO& patch) {
    DISK_INFO_LIST* pRaw = nullptr;
    const int count = VEXODriveBundleEnum(&pRaw, VEXO_DRIVE_MAKER);
    std::unique_ptr<DISK_INFO_LIST, decltype(&VEXODiskInfoListFree)> drives(pRaw,
                                                                            VEXODiskInfoListFree);
    if (count < 0) VLOG_ERR("Fail to enum Corvanta drive");
    if (count <= 0) return {};
    for (const DISK_INFO_LIST* p = drives.get(); p; p = p->next) {
        if (!p->pDisk) continue;
        if (VEXODiskCompatibilityGet(p->pDisk->szDevPath, patch.buildnumber, 0, 1) ==
            VEXO_DISK_COMPAT_SUPPORT) {
            continue;
        }
        // One drive whose firmware does not fit is enough to warn; the rest are not asked.
        return Paragraph(Text(ctx, "fwupgrade_upgrade_zem_warning", kLongTextMax), kLongTextMax);
    }
    return {};
}

std::string CheckExpansionFirmware(const Context& ctx) {
    ENC_FW_UPDATE_INFO* pRaw = nullptr;
    const int result = VEXOEnclosureFirmwareNeedUpdateListGet(&pRaw);
    std::unique_ptr<ENC_FW_UPDATE_INFO, decltype(&VEXOEncFWInfoListFree)> list(
        pRaw, VEXOEncFWInfoListFree);
    if (result < 0) {
        VLOG_ERR("Failed to get list of enclosure needed to be update");
        return {};
    }
    if (!list) return {};
    return Paragraph(Text(ctx, "exp_fw_need_update_softcheck_desc", kLongTextMax), kLongTextMax);
}

}  // namespace updt::precheck
