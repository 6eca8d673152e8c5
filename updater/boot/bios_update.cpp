// The BIOS update.
#define VLOG_SOURCE "updater"

#include "updater/boot/bios_update.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/errslot.h"
#include "core/proc.h"
#include "core/unique_fd.h"
#include "core/vlog.h"
#include "updater/run/run_settings.h"

namespace {

using vexo::PipeStream;
using vexo::UniqueFile;

// Option of the flash tool that reports on the image, and the options of the flash itself.
constexpr const char* kReportOption = "/u";
constexpr const char* kFlashOptions[] = {"/p", "/b", "/n", "/k", "/l"};

// The tool is run from the working directory.
constexpr const char* kToolPath = "./afulnx_64";
static_assert(std::string_view(kToolPath).substr(2) == UPDT_BIOS_TOOL);

// The report is temporary: it is removed on every path once the update got past its first step,
// also when it was left behind by an earlier run.
class ReportRemover {
  public:
    ReportRemover() = default;
    ReportRemover(const ReportRemover&) = delete;
    ReportRemover& operator=(const ReportRemover&) = delete;
    ~ReportRemover() { (void)::unlink(UPDT_BIOS_REPORT); }
};

[[nodiscard]] bool Exists(const char* szPath) {
    return ::access(szPath, F_OK) == 0;
}

// The memory device node; one that exists already is fine.
[[nodiscard]] bool MakeMemDevice() {
    if (::mknod(UPDT_BIOS_MEM_DEVICE, S_IFCHR | 0640, ::makedev(1, 1)) == 0 || errno == EEXIST)
        return true;
    VLOG_ERR("fail to mknod /dev/mem, errno=%d", errno);
    return false;
}

// The flash tool loads its driver module from the working directory: the installed module when
// there is one (linked in place of the release's copy), otherwise the release's own.
[[nodiscard]] bool PrepareModule() {
    char szInstalled[4096];
    std::snprintf(szInstalled, sizeof szInstalled, "%s/%s", UPDT_BIOS_MODULE_DIR, UPDT_BIOS_MODULE);
    if (!Exists(szInstalled)) {
        if (Exists(UPDT_BIOS_MODULE)) return true;
        VLOG_ERR("Bios upgrade needed kernel module is not exist");
        return false;
    }
    if (::unlink(UPDT_BIOS_MODULE) != 0 && errno != ENOENT) {
        VLOG_ERR("cannot unlink %s", UPDT_BIOS_MODULE);
        return false;
    }
    if (::symlink(szInstalled, UPDT_BIOS_MODULE) != 0) {
        VLOG_ERR("fail to link bios module");
        return false;
    }
    return true;
}

// The number of the first line of a stream (0 when there is none).
[[nodiscard]] uint32_t FirstLineNumber(std::FILE* stream) {
    char szLine[UPDT_BIOS_VERSION_MAX + 1] = {};
    if (std::fgets(szLine, sizeof szLine, stream) == nullptr) return 0;
    return UPDTBiosVersionNumber(szLine);
}

// Runs the tool's report on the image and keeps its output in the report file: true when the
// tool exited with 0 and the whole report was kept.
[[nodiscard]] bool WriteImageReport() {
    UniqueFile report(std::fopen(UPDT_BIOS_REPORT, "we"));
    if (!report) return false;
    PipeStream tool(VLIBCPopen(kToolPath, "r", UPDT_BIOS_IMAGE, kReportOption,
                               static_cast<const char*>(nullptr)));
    if (!tool) return false;
    bool kept = true;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, tool.get())) > 0) {
        if (std::fwrite(buf, 1, n, report.get()) != n) kept = false;
    }
    const int status = tool.Close();
    if (std::fclose(report.release()) != 0) kept = false;
    return status == 0 && kept;
}

// The version number of the new image, from the line of the tool's report.
[[nodiscard]] bool NewVersionNumber(uint32_t* pNumber) {
    if (!WriteImageReport()) {
        VLOG_ERR("failed to get new BIOS version");
        return false;
    }
    PipeStream value(VLIBCPopen(UPDT_KEY_VALUE_READER, "r", UPDT_BIOS_REPORT, UPDT_BIOS_ROM_ID_KEY,
                                static_cast<const char*>(nullptr)));
    if (!value) {
        VLOG_ERR("failed to get new BIOS version");
        return false;
    }
    *pNumber = FirstLineNumber(value.get());
    return true;
}

[[nodiscard]] int Flash() {
    const int ret = VLIBCExecl(kToolPath, VLIBC_FORK_TOOL_CWD, UPDT_BIOS_IMAGE, kFlashOptions[0],
                               kFlashOptions[1], kFlashOptions[2], kFlashOptions[3],
                               kFlashOptions[4], static_cast<const char*>(nullptr));
    if (ret != 0) {
        VLOG_ERR("fail execute %s %s", UPDT_BIOS_TOOL, UPDT_BIOS_IMAGE);
        return UPDT_BIOS_FAILED;
    }
    VLOG_ERR("BIOS upgrade finished!");
    return UPDT_BIOS_FLASHED;
}

}  // namespace

uint32_t UPDTBiosVersionNumber(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    text = text.substr(0, UPDT_BIOS_VERSION_MAX);
    constexpr std::size_t kNumberAt = 5;
    if (text.size() <= kNumberAt) return 0;
    const std::string digits(text.substr(kNumberAt));
    return static_cast<uint32_t>(std::strtol(digits.c_str(), nullptr, 10));
}

int UPDTBiosUpdate() {
    if (!MakeMemDevice()) {
        VLIBC_ERR_SET(ERR_SYSTEM_CALL);
        return UPDT_BIOS_FAILED;
    }
    ReportRemover removeReport;

    if (!Exists(UPDT_BIOS_IMAGE) || !Exists(UPDT_BIOS_TOOL)) {
        VLOG_ERR("Bios upgrade needed file is not exist");
        VLIBC_ERR_SET(ERR_NOT_EXIST);
        return UPDT_BIOS_FAILED;
    }
    if (!PrepareModule()) {
        VLIBC_ERR_SET(ERR_NOT_EXIST);
        return UPDT_BIOS_FAILED;
    }

    uint32_t running = 0;
    {
        UniqueFile version(std::fopen(UPDT_BIOS_VERSION_FILE, "re"));
        if (!version) {
            VLOG_ERR("failed to get old BIOS version");
            VLIBC_ERR_SET(ERR_OPEN_FAILED);
            return UPDT_BIOS_FAILED;
        }
        running = FirstLineNumber(version.get());
    }
    uint32_t image = 0;
    if (!NewVersionNumber(&image)) {
        VLIBC_ERR_SET(ERR_EXEC_FAILED);
        return UPDT_BIOS_FAILED;
    }

    if (running < image || g_updtRun.isGroupUpdate) {
        const int ret = Flash();
        if (ret == UPDT_BIOS_FAILED) VLIBC_ERR_SET(ERR_EXEC_FAILED);
        return ret;
    }
    VLOG_ERR("BIOS is up to date");
    return UPDT_BIOS_UP_TO_DATE;
}
