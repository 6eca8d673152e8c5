// Readers of the running system's and the release's version records.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "updater/tests/version_testbed.h"
#include "updater/run/version.h"

namespace {

using version_test::HasSourceLog;
using version_test::InRoot;
using version_test::KeyFile;
using version_test::Logs;

// The running record comes from two files: the model file gives "unique" and the optional
// "os_name", VERSION gives the version fields. Both names are absolute, so a test for another root
// can simply put that root in front.
constexpr const char* kModelConf = "/etc.defaults/vexoinfo.conf";
constexpr const char* kSysVersion = "/etc.defaults/VERSION";
// The paths as formed for the root "/": the root, "/" and the absolute file name.
constexpr const char* kSysVersionPath = "///etc.defaults/VERSION";
constexpr const char* kModelConfPath = "///etc.defaults/vexoinfo.conf";
// The directory is what the release reader is given, while kPatchVersion is the file it reads
// there and names in its messages.
constexpr const char* kUpdDir = "/volume1/upd@te";
constexpr const char* kPatchVersion = "/volume1/upd@te/VERSION";

// Holds no "os_name", so tests that keep this file expect the default "ZEM".
std::string SysModel() {
    return KeyFile({{"unique", "vexo_x86_tb1200"}});
}

// A record that reads cleanly. The tests derive their variants from it and compare against its
// numbers, so changing a value here means changing the expected strings too.
std::string SysVersion() {
    return KeyFile({{"majorversion", "6"},
                    {"minorversion", "2"},
                    {"buildphase", "3"},
                    {"productversion", "6.2"},
                    {"buildnumber", "7400"}});
}

// Differs from the running record in build phase, product version and build number, so an expected
// string shows which of the two files was read. The extractsize of 5000000000 does not fit in 32
// bits and would come out changed if a size were narrowed on its way.
std::string PatchVersion() {
    return KeyFile({{"unique", "vexo_x86_tb1200"},
                    {"majorversion", "6"},
                    {"minorversion", "2"},
                    {"buildphase", "1"},
                    {"productversion", "6.2.1"},
                    {"buildnumber", "7500"},
                    {"extractsize", "5000000000"},
                    {"packageextractsize", "2048"},
                    {"indexdbextractsize", "300"},
                    {"vexohdpackimgextractsize", "40"}});
}

// The same file without one key.
std::string Without(const std::string& text, const std::string& key) {
    // Copies line by line and leaves out those of the key. Each line, the last included, must end
    // in a newline, because the next one is taken to start right after it.
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        const std::string line = text.substr(pos, end - pos + 1);
        // The match is tied to the start of the line and includes the "=", so dropping
        // "extractsize" leaves "packageextractsize" and "indexdbextractsize" in place.
        if (line.rfind(key + "=", 0) != 0) out += line;
        pos = end + 1;
    }
    return out;
}

// The same file with one key's value replaced.
std::string With(const std::string& text, const std::string& key, const std::string& value) {
    // The new line goes to the end of the file, so the key loses its old position, and a key that
    // was absent is added. The value is put between the quotes as it is, without escaping.
    return Without(text, key) + key + "=\"" + value + "\"\n";
}

// Flattens the return value, the error code and the record into one string, so that a single
// comparison covers them all and a mismatch prints the whole record.
std::string SysCall(const char* szRoot) {
    UPDT_SYS_INFO info{};
    // A marker no test expects as a real code: "err=-77" in a result means the reader left the
    // error code untouched, as the tests demand on success.
    int err = -77;
    const int ret = UPDTSysInfoGet(szRoot, &info, &err);
    char sz[512];
    std::snprintf(sz, sizeof sz,
                  "ret=%d err=%d major=%d minor=%d code=%d build=%d phase=%d product=[%s] "
                  "unique=[%s] os=[%s]",
                  ret, err, info.major, info.minor, info.versionCode, info.buildnumber,
                  info.buildphase, info.productversion, info.unique, info.osName);
    return sz;
}

// The short form, for failures and for unreadable product versions, where the tests make no demand
// on what the record holds.
std::string SysResult(const char* szRoot) {
    UPDT_SYS_INFO info{};
    int err = -77;
    const int ret = UPDTSysInfoGet(szRoot, &info, &err);
    return "ret=" + std::to_string(ret) + " err=" + std::to_string(err);
}

std::string PatchCall(const char* szDir) {
    // Zeroed first, so a field the reader does not fill shows as 0 or as an empty string, not as
    // leftover memory.
    UPDT_PATCH_INFO info{};
    int err = -77;
    const int ret = UPDTPatchInfoGet(szDir, &info, &err);
    char sz[640];
    // The four sizes are 64-bit and need PRId64; their order is extractsize, packageextractsize,
    // indexdbextractsize, vexohdpackimgextractsize, and the expected strings rely on it.
    std::snprintf(sz, sizeof sz,
                  "ret=%d err=%d unique=[%s] product=[%s] major=%d minor=%d phase=%d build=%d "
                  "code=%d sizes=%" PRId64 ",%" PRId64 ",%" PRId64 ",%" PRId64,
                  ret, err, info.unique, info.productversion, info.major, info.minor,
                  info.buildphase, info.buildnumber, info.versionCode, info.extractsize,
                  info.packageextractsize, info.indexdbextractsize, info.vexohdpackimgextractsize);
    return sz;
}

std::string PatchResult(const char* szDir) {
    UPDT_PATCH_INFO info{};
    int err = -77;
    const int ret = UPDTPatchInfoGet(szDir, &info, &err);
    return "ret=" + std::to_string(ret) + " err=" + std::to_string(err);
}

// Fixture of all the tests here: the appliance is started once per test suite, and every test
// begins with a valid model file, running record and release record, then spoils just the part it
// is about.
class VersionRecords : public version_test::ApplianceSuite {
  protected:
    static void SetUpTestSuite() { StartAppliance({}); }
    void SetUp() override {
        ApplianceSuite::SetUp();
        // A skip or fatal failure in the base SetUp only ends that function, so it has to be
        // checked here before the appliance is used.
        if (IsSkipped() || HasFatalFailure()) return;
        App().WriteFile(kModelConf, SysModel());
        App().WriteFile(kSysVersion, SysVersion());
        // The whole directory is cleared because a test may have left a directory or a file with
        // unusual permissions at the path of the release's VERSION.
        App().Remove(kUpdDir);
        App().MkdirP(kUpdDir);
        App().WriteFile(kPatchVersion, PatchVersion());
    }
};

// ---- The running system's record ----

TEST_F(VersionRecords, RunningRecordIsReadFromTheRoot) {
    App().WriteFile(kModelConf, KeyFile({{"unique", "vexo_x86_tb1200"}, {"os_name", "VXOS"}}));
    EXPECT_EQ(InRoot(App(), [] { return SysCall("/"); }),
              "ret=0 err=-77 major=6 minor=2 code=602 build=7400 phase=3 product=[6.2] "
              "unique=[vexo_x86_tb1200] os=[VXOS]");
    EXPECT_TRUE(App().Logs().empty()) << Logs(App());
}

// The build number 7321 exists only below /sysdisk, so reading the files of "/" by mistake would
// show as 7400.
TEST_F(VersionRecords, RunningRecordUnderAnotherRoot) {
    App().WriteFile(std::string("/sysdisk") + kModelConf, SysModel());
    App().WriteFile(std::string("/sysdisk") + kSysVersion,
                    With(SysVersion(), "buildnumber", "7321"));
    EXPECT_EQ(InRoot(App(), [] { return SysCall("/sysdisk"); }),
              "ret=0 err=-77 major=6 minor=2 code=602 build=7321 phase=3 product=[6.2] "
              "unique=[vexo_x86_tb1200] os=[ZEM]");
}

// Two optional keys are absent here, with different results: the product version becomes empty and
// the system name becomes "ZEM". Neither may leave a log entry.
TEST_F(VersionRecords, MissingOptionalKeysGiveTheirDefaultsSilently) {
    App().WriteFile(kSysVersion, Without(SysVersion(), "productversion"));
    EXPECT_EQ(InRoot(App(), [] { return SysCall("/"); }),
              "ret=0 err=-77 major=6 minor=2 code=602 build=7400 phase=3 product=[] "
              "unique=[vexo_x86_tb1200] os=[ZEM]");
    EXPECT_TRUE(App().Logs().empty()) << Logs(App());
}

// The code is major * 100 + minor % 100: 6 and 2 give 602, while 6 and 123 give 600 + 23 = 623.
// The minor field itself keeps the full 123.
TEST_F(VersionRecords, VersionCodeTakesTheMinorModuloHundred) {
    App().WriteFile(kSysVersion, With(SysVersion(), "minorversion", "123"));
    App().WriteFile(kPatchVersion, With(PatchVersion(), "minorversion", "123"));
    const std::string out = InRoot(App(), [] { return SysCall("/") + "\n" + PatchCall(kUpdDir); });
    EXPECT_NE(out.find("ret=0 err=-77 major=6 minor=123 code=623 "), std::string::npos) << out;
    // In the release line the phase follows the minor directly, whereas the running line has the
    // code there, so this text cannot match the wrong half of the output.
    EXPECT_NE(out.find(" major=6 minor=123 phase=1 build=7500 code=623 "), std::string::npos)
        << out;
}

// A product version of 33 characters is present but refused. Unlike an absent one it is logged,
// yet the call still returns 0.
TEST_F(VersionRecords, ProductVersionThatCannotBeReadIsLoggedButNotFatal) {
    App().WriteFile(kSysVersion, With(SysVersion(), "productversion", std::string(33, '9')));
    EXPECT_EQ(InRoot(App(), [] { return SysResult("/"); }), "ret=0 err=-77");
    EXPECT_TRUE(HasSourceLog(App(), "updater_util",
                             std::string("fail to read porduct version in ") + kSysVersionPath))
        << Logs(App());
}

struct SysFailure {
    const char* name;
    const char* key;    // key of VERSION to change (nullptr: the model file loses "unique")
    const char* value;  // new value, nullptr to drop the key
    int err;
    std::string message;
};

class RunningRecordFailure : public VersionRecords,
                             public testing::WithParamInterface<SysFailure> {};

// A null key is tested first and spoils the model file, whatever the value says. Otherwise a null
// value drops the key from VERSION and any other value replaces it.
TEST_P(RunningRecordFailure, FailsWithItsCodeAndMessage) {
    const SysFailure& c = GetParam();
    if (c.key == nullptr) {
        App().WriteFile(kModelConf, KeyFile({{"os_name", "VXOS"}}));
    } else if (c.value == nullptr) {
        App().WriteFile(kSysVersion, Without(SysVersion(), c.key));
    } else {
        App().WriteFile(kSysVersion, With(SysVersion(), c.key, c.value));
    }
    EXPECT_EQ(InRoot(App(), [] { return SysResult("/"); }), "ret=-1 err=" + std::to_string(c.err));
    EXPECT_TRUE(HasSourceLog(App(), "updater_util", c.message)) << Logs(App());
}

// Common ending of the messages about a key missing from the running VERSION; it shows the path as
// the reader forms it, with three slashes.
const std::string kSysIn = std::string(" in ") + kSysVersionPath;

// A missing "unique" gives 8, trouble with VERSION gives 6. The "bad buildnumber" message lists
// build, major and minor as the text in the file, hence "b7400". A major of 0 with minor 2 gives
// version code 2, which is below the lowest accepted value of 100.
INSTANTIATE_TEST_SUITE_P(
    Keys, RunningRecordFailure,
    testing::Values(
        SysFailure{"NoUnique", nullptr, nullptr, 8,
                   std::string("fail to read company in ") + kModelConfPath},
        SysFailure{"NoMajor", "majorversion", nullptr, 6, "fail to read major version" + kSysIn},
        SysFailure{"MajorTooLong", "majorversion", "12345", 6,
                   "fail to read major version" + kSysIn},
        SysFailure{"NoMinor", "minorversion", nullptr, 6, "fail to read minor version" + kSysIn},
        SysFailure{"NoPhase", "buildphase", nullptr, 6, "fail to read buildphase" + kSysIn},
        SysFailure{"NoBuild", "buildnumber", nullptr, 6, "fail to read buildnumber" + kSysIn},
        SysFailure{"BuildZero", "buildnumber", "0", 6,
                   "bad buildnumber or version of system in [/]: 0, 6, 2"},
        SysFailure{"BuildNotANumber", "buildnumber", "b7400", 6,
                   "bad buildnumber or version of system in [/]: b7400, 6, 2"},
        SysFailure{"VersionCodeBelow100", "majorversion", "0", 6,
                   "bad buildnumber or version of system in [/]: 7400, 0, 2"}),
    [](const testing::TestParamInfo<SysFailure>& info) { return std::string(info.param.name); });

// An absent file is reported like a file without its first required key, so the message names the
// major version and not the file.
TEST_F(VersionRecords, MissingVersionFileIsARunningRecordFailure) {
    App().Remove(kSysVersion);
    EXPECT_EQ(InRoot(App(), [] { return SysResult("/"); }), "ret=-1 err=6");
    EXPECT_TRUE(HasSourceLog(App(), "updater_util", "fail to read major version" + kSysIn))
        << Logs(App());
}

// The final -77 speaks for the first two calls, which were given a place for the error code and
// must not write to it. The third has none to write to. Each of the three leaves its own log
// entry.
TEST_F(VersionRecords, NullArgumentsAreRefusedWithoutAnErrorCode) {
    const std::string out = InRoot(App(), [] {
        UPDT_SYS_INFO sys{};
        UPDT_PATCH_INFO patch{};
        int err = -77;
        const int r1 = UPDTSysInfoGet(nullptr, &sys, &err);
        const int r2 = UPDTSysInfoGet("/", nullptr, &err);
        const int r3 = UPDTPatchInfoGet(kUpdDir, &patch, nullptr);
        return std::to_string(r1) + " " + std::to_string(r2) + " " + std::to_string(r3) + " " +
               std::to_string(err);
    });
    EXPECT_EQ(out, "-1 -1 -1 -77");
    EXPECT_EQ(updater_test::FindSourceLogs(App(), "updater_util", "bad parameters").size(), 3u)
        << Logs(App());
}

// ---- The release's record ----

TEST_F(VersionRecords, ReleaseRecordIsReadWithSixtyFourBitSizes) {
    EXPECT_EQ(InRoot(App(), [] { return PatchCall(kUpdDir); }),
              "ret=0 err=-77 unique=[vexo_x86_tb1200] product=[6.2.1] major=6 minor=2 phase=1 "
              "build=7500 code=602 sizes=5000000000,2048,300,40");
    EXPECT_TRUE(App().Logs().empty()) << Logs(App());
}

// Sizes saturate at the ends of the signed 64-bit range: 9223372036854775808 is one above the
// maximum and gives the maximum. Leading blanks and a plus sign are accepted, and reading stops at
// the first character that is no digit, so "12abc" gives 12.
TEST_F(VersionRecords, SizesBeyondTheRangeGiveTheNearestEnd) {
    struct Case {
        const char* text;
        const char* value;  // the size read
    };
    const Case cases[] = {
        {"99999999999999999999", "9223372036854775807"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "9223372036854775807"},
        {"-99999999999999999999", "-9223372036854775808"},
        {"-9223372036854775808", "-9223372036854775808"},
        {" +42", "42"},
        {"12abc", "12"},
        {"-5", "-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same text goes into the first and the last size, so both are checked in one call,
        // while the two between them must keep 2048 and 300.
        App().WriteFile(kPatchVersion, With(With(PatchVersion(), "extractsize", c.text),
                                            "vexohdpackimgextractsize", c.text));
        const std::string v = c.value;
        EXPECT_EQ(InRoot(App(), [] { return PatchCall(kUpdDir); }),
                  "ret=0 err=-77 unique=[vexo_x86_tb1200] product=[6.2.1] major=6 minor=2 phase=1 "
                  "build=7500 code=602 sizes=" +
                      v + ",2048,300," + v);
    }
}

// The phase must be clamped, not cut to its low 32 bits: cutting 99999999999 would give
// 1215752191, and cutting 2147483648 would give a negative number.
TEST_F(VersionRecords, BuildPhaseBeyondThirtyTwoBitsGivesTheNearestEnd) {
    struct Case {
        const char* text;
        const char* value;
    };
    const Case cases[] = {
        {"99999999999", "2147483647"},
        {"2147483648", "2147483647"},
        {"-99999999999", "-2147483648"},
        {"9999999999999999", "2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        App().WriteFile(kSysVersion, With(SysVersion(), "buildphase", c.text));
        App().WriteFile(kPatchVersion, With(PatchVersion(), "buildphase", c.text));
        const std::string out =
            InRoot(App(), [] { return SysCall("/") + "\n" + PatchCall(kUpdDir); });
        const std::string v = c.value;
        EXPECT_NE(out.find("ret=0 err=-77 major=6 minor=2 code=602 build=7400 phase=" + v + " "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(" major=6 minor=2 phase=" + v + " build=7500 code=602 "),
                  std::string::npos)
            << out;
    }
}

// A size has to be present but need not be a number: "big" reads as 0 without a log entry, whereas
// a missing size key fails the call with 7.
TEST_F(VersionRecords, ReleaseWithoutProductVersionOrWithNonNumericSizeStillReads) {
    App().WriteFile(kPatchVersion,
                    With(Without(PatchVersion(), "productversion"), "indexdbextractsize", "big"));
    EXPECT_EQ(InRoot(App(), [] { return PatchCall(kUpdDir); }),
              "ret=0 err=-77 unique=[vexo_x86_tb1200] product=[] major=6 minor=2 phase=1 "
              "build=7500 code=602 sizes=5000000000,2048,0,40");
    EXPECT_TRUE(App().Logs().empty()) << Logs(App());
}

TEST_F(VersionRecords, ReleaseProductVersionThatCannotBeReadIsLoggedButNotFatal) {
    App().WriteFile(kPatchVersion, With(PatchVersion(), "productversion", std::string(40, '1')));
    EXPECT_EQ(InRoot(App(), [] { return PatchResult(kUpdDir); }), "ret=0 err=-77");
    EXPECT_TRUE(HasSourceLog(App(), "updater_util", "Fail to read new product version"))
        << Logs(App());
}

struct UnusableFile {
    const char* name;
    int kind;  // 0 empty, 1 directory, 2 missing, 3 not owner-readable
};

class ReleaseRecordFile : public VersionRecords,
                          public testing::WithParamInterface<UnusableFile> {};

TEST_P(ReleaseRecordFile, IsRefusedWithSeven) {
    // The valid record written by SetUp has to go first: the directory needs the path free, and
    // for the missing kind this removal is the entire preparation.
    App().Remove(kPatchVersion);
    switch (GetParam().kind) {
        case 0:
            App().WriteFile(kPatchVersion, "");
            break;
        case 1:
            App().MkdirP(kPatchVersion);
            break;
        case 2:
            break;
        default:
            // Mode 0244 lets the owner write and group and others read; only the owner's read
            // permission is missing. The content is valid, so the refusal can come from the mode
            // alone.
            App().WriteFile(kPatchVersion, PatchVersion(), 0244);
            break;
    }
    EXPECT_EQ(InRoot(App(), [] { return PatchResult(kUpdDir); }), "ret=-1 err=7");
    EXPECT_TRUE(
        HasSourceLog(App(), "updater_util", std::string("the file [") + kPatchVersion + "]"))
        << Logs(App());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReleaseRecordFile,
                         testing::Values(UnusableFile{"Empty", 0}, UnusableFile{"Directory", 1},
                                         UnusableFile{"Missing", 2},
                                         UnusableFile{"NotOwnerReadable", 3}),
                         [](const testing::TestParamInfo<UnusableFile>& info) {
                             // The name becomes part of the test name, so it must be unique within
                             // the suite and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

// The one release failure here with its own code, 9, and with no log entry; the other unusable
// records give 7 and a message.
TEST_F(VersionRecords, ReleaseWithoutUniqueIsNineWithoutAMessage) {
    App().WriteFile(kPatchVersion, Without(PatchVersion(), "unique"));
    EXPECT_EQ(InRoot(App(), [] { return PatchResult(kUpdDir); }), "ret=-1 err=9");
    EXPECT_TRUE(App().Logs().empty()) << Logs(App());
}

struct PatchFailure {
    const char* key;
    const char* value;  // nullptr: the key is dropped
    std::string message;
};

class ReleaseRecordFailure : public VersionRecords,
                             public testing::WithParamInterface<PatchFailure> {};

TEST_P(ReleaseRecordFailure, FailsWithSevenAndItsMessage) {
    const PatchFailure& c = GetParam();
    App().WriteFile(kPatchVersion, c.value == nullptr ? Without(PatchVersion(), c.key)
                                                      : With(PatchVersion(), c.key, c.value));
    EXPECT_EQ(InRoot(App(), [] { return PatchResult(kUpdDir); }), "ret=-1 err=7");
    EXPECT_TRUE(HasSourceLog(App(), "updater_util", c.message)) << Logs(App());
}

// No name function is given, so the cases are numbered; the keys could not serve as names, since
// "buildnumber" and "majorversion" each occur twice. The last two cases have all keys but a value
// that starts with no digit, and the message repeats that text unchanged.
INSTANTIATE_TEST_SUITE_P(
    Keys, ReleaseRecordFailure,
    testing::Values(
        PatchFailure{"majorversion", nullptr, "Fail to read new major version"},
        PatchFailure{"minorversion", nullptr, "Fail to read new minor version"},
        PatchFailure{"buildphase", nullptr, "Fail to read new build phase"},
        PatchFailure{"buildnumber", nullptr, "Fail to read new build number"},
        PatchFailure{"extractsize", nullptr, "Fail to get patch size"},
        PatchFailure{"packageextractsize", nullptr, "Fail to get package size"},
        PatchFailure{"indexdbextractsize", nullptr, "Fail to get indexdb size"},
        PatchFailure{"vexohdpackimgextractsize", nullptr, "Fail to get vexohdpack size"},
        PatchFailure{"buildnumber", "abc",
                     "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: abc, 6, 2"},
        PatchFailure{"majorversion", "x6",
                     "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 7500, x6, "
                     "2"}));

// The first missing key ends the reading: later keys are not reported.
TEST_F(VersionRecords, ReleaseReadingStopsAtTheFirstMissingKey) {
    App().WriteFile(kPatchVersion,
                    Without(Without(PatchVersion(), "buildphase"), "packageextractsize"));
    EXPECT_EQ(InRoot(App(), [] { return PatchResult(kUpdDir); }), "ret=-1 err=7");
    EXPECT_TRUE(HasSourceLog(App(), "updater_util", "Fail to read new build phase")) << Logs(App());
    // Two keys are missing, so a reader that went on after the build phase would leave a second
    // entry for the package size.
    EXPECT_EQ(App().Logs().size(), 1u) << Logs(App());
}

}  // namespace
