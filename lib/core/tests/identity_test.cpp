// The identity switch of a statically linked program inside an appliance whose library folders
// hold no name-service modules and whose name-service configuration names one: the user and group
// records must come from the appliance's /etc/passwd and /etc/group alone.
#include <dirent.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testbed/appliance.h"

namespace {

constexpr const char* kProbe = "/usr/vexo/bin/identity_probe";
constexpr const char* kShell = "/usr/vexo/bin/sh";

// The probe program built beside this test program.
std::string ProbeOnHost() {
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "core_identity_probe")
        .string();
}

// Names of libnss_* files in the library folders of the appliance and one level below.
int CountNssModules() {
    int count = 0;
    std::error_code ec;
    for (const char* top : {"/lib", "/lib64", "/usr/lib", "/usr/lib64"}) {
        std::vector<std::filesystem::path> folders = {top};
        for (const auto& e : std::filesystem::directory_iterator(top, ec))
            if (e.is_directory()) folders.push_back(e.path());
        for (const auto& folder : folders)
            for (const auto& e : std::filesystem::directory_iterator(folder, ec))
                if (e.path().filename().string().starts_with("libnss_")) ++count;
    }
    return count;
}

class IdentityWithoutNss : public ::testing::Test {
  protected:
    void SetUp() override {
        TESTBED_REQUIRE();
        app_ = std::make_unique<testbed::Appliance>(testbed::Options{.hideNssModules = true});
        app_->WriteFile("/etc/passwd",
                        "root:x:0:0:root:/root:/bin/sh\n"
                        "operator10:x:1010:100::/:/bin/sh\n"
                        "operator1:x:1000:100:Operator:/home/operator1:/bin/sh\n"
                        "nobody:x:65534:65534::/:/bin/false\n");
        app_->WriteFile("/etc/group",
                        "root:x:0:\n"
                        "users:x:100:\n"
                        "admin:x:101:root,operator1\n"
                        "backup:x:102:operator1\n"
                        "others:x:103:operator10\n"
                        "nogroup:x:65534:\n");
        // The appliance's configuration asks for a module its library folders do not have.
        app_->WriteFile("/etc/nsswitch.conf", "passwd: compat\ngroup: compat\n");
        app_->WriteFile(kProbe, testbed::ReadWholeFile(ProbeOnHost()), 0755);
        ASSERT_TRUE(app_->Exists(kProbe));
        app_->WriteFile(kShell, testbed::ReadWholeFile("/bin/sh"), 0755);
    }

    // A copy of the shell owned by uid:gid, at PATH inside the appliance.
    void OwnedShell(const std::string& path, uid_t uid, gid_t gid) {
        app_->WriteFile(path, testbed::ReadWholeFile("/bin/sh"), 0755);
        ASSERT_EQ(::chown(app_->HostPath(path).c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(app_->HostPath(path).c_str(), 0755), 0);
    }

    std::unique_ptr<testbed::Appliance> app_;
};

TEST_F(IdentityWithoutNss, TheAppliancesLibraryFoldersHoldNoNssModule) {
    ASSERT_GT(CountNssModules(), 0) << "the host has no module to hide";
    EXPECT_EQ(app_->RunBody([] { return CountNssModules(); }).exitCode(), 0);
}

struct SwitchCase {
    const char* label;
    std::vector<std::string> args;  // after the probe, before the script
    const char* ids;                // the Uid, Gid and Groups lines of the script's status
};

TEST_F(IdentityWithoutNss, StaticProgramTakesTheUsersIdentityAndGroups) {
    OwnedShell("/usr/vexo/bin/op-sh", 1000, 100);
    const SwitchCase cases[] = {
        {"owner", {"owner", "/usr/vexo/bin/op-sh"},
         "Uid:\t1000\t1000\t1000\t1000\nGid:\t100\t100\t100\t100\nGroups:\t100 101 102 \n"},
        {"name", {"name", "operator1", kShell},
         "Uid:\t1000\t1000\t1000\t1000\nGid:\t100\t100\t100\t100\nGroups:\t100 101 102 \n"},
        {"uid", {"uid", "1000", "102", kShell},
         "Uid:\t1000\t1000\t1000\t1000\nGid:\t102\t102\t102\t102\nGroups:\t101 102 \n"},
    };
    for (const SwitchCase& c : cases) {
        const std::string out = std::string("/tmp/ids-") + c.label;
        std::vector<std::string> argv = {kProbe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("grep -E '^(Uid|Gid|Groups):' /proc/self/status > " + out);
        app_->ClearLogs();
        const testbed::RunResult r = app_->Run(argv);
        EXPECT_EQ(r.exitCode(), 0) << c.label << ": " << r.err;
        EXPECT_EQ(app_->Exists(out) ? app_->ReadFile(out) : "", c.ids) << c.label;
        for (const testbed::LogLine& l : app_->Logs())
            ADD_FAILURE() << c.label << " logged: " << l.text;
    }
}

struct RefusalCase {
    std::vector<std::string> args;
    int status;
    const char* message;
};

TEST_F(IdentityWithoutNss, UnknownUsersAreRefusedWithTheirMessages) {
    OwnedShell("/usr/vexo/bin/orphan-sh", 1500, 100);
    const RefusalCase cases[] = {
        {{"owner", "/usr/vexo/bin/orphan-sh"}, 255, "ERROR: getpwuid(1500) [UID not found]"},
        {{"name", "operator", kShell}, 254, "ERROR: getpwnam(operator) [Name not found]"},
        {{"uid", "1500", "100", kShell}, 254, "ERROR: getpwuid(1500) [UID not found]"},
    };
    for (const RefusalCase& c : cases) {
        std::vector<std::string> argv = {kProbe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back("touch /tmp/ran");
        app_->ClearLogs();
        EXPECT_EQ(app_->Run(argv).exitCode(), c.status) << c.message;
        EXPECT_TRUE(app_->HasLog(c.message, LOG_ERR)) << c.message;
        EXPECT_FALSE(app_->Exists("/tmp/ran")) << c.message;
    }
}

}  // namespace
