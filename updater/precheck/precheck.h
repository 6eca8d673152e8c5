// The pre-update check behind "updater -p": hard and soft rules over the running system and the
// release unpacked beside the program, with the verdict in "/tmp/customized_reason".
#pragma once

inline constexpr const char* UPDT_PRECHECK_RESULT = "/tmp/customized_reason";
inline constexpr int UPDT_PRECHECK_INFORM = 62;

// 0 when skipped or nothing to report, 62 otherwise. Reads the program path and language of the
// command line.
int UPDTPreCheck();

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "updater/run/version.h"

// The seams between the run (precheck.cpp) and its rules (precheck_rules.cpp).
namespace updt::precheck {

// What one run knows: the folder of the unpacked release and its string table.
struct Context {
    std::string dir;      // program directory
    std::string strings;  // "<dir>/texts/<language>/strings"
};

// A hard rule's answer: go on, or end the run with 62 (its verdict, if any, is written).
enum class Hard { kPass, kStop };

// The text of szKey in the string table, cut to fit cb bytes with its NUL; a key that is missing
// (or does not fit) is logged and gives the empty text.
[[nodiscard]] std::string Text(const Context& ctx, const char* szKey, std::size_t cb);
// Fills the "%s" placeholders of the template in order with the arguments; "%%" gives "%", and
// every other "%" sequence (also a "%s" beyond the arguments) stays as it is. The result is cut to
// fit cb bytes with its NUL.
[[nodiscard]] std::string FillTemplate(std::string_view tmpl,
                                       std::initializer_list<std::string_view> args,
                                       std::size_t cb);
// Writes one key of the verdict file; a failure is logged and otherwise ignored.
void SetResult(const char* szKey, std::string_view value);
// The verdict of a blocking rule: can_continue "no" and the reason.
void Block(std::string_view reason);

// Hard rules, in the order the run applies them.
[[nodiscard]] Hard CheckVmClusterHard(const Context& ctx);
[[nodiscard]] Hard CheckMinimumVersion(const Context& ctx);
[[nodiscard]] Hard CheckLunVolumeSpace(const Context& ctx);
[[nodiscard]] Hard CheckDirectoryServerWithCluster(const Context& ctx);
[[nodiscard]] Hard CheckClusterPackages(const Context& ctx);
[[nodiscard]] Hard CheckDisasterRecovery(const Context& ctx);
[[nodiscard]] Hard CheckContainerInstances(const Context& ctx);
[[nodiscard]] Hard CheckVideoPackage(const Context& ctx);

// Soft rules: the paragraph of the rule's slot ("" when it finds nothing).
// The package list paragraph; false when a working list cannot be had (the soft part fails).
[[nodiscard]] bool CheckPackages(const Context& ctx, std::string& paragraph);
// False when a working list cannot be had (the soft part fails).
[[nodiscard]] bool CheckPackageSizeFullVolume(const Context& ctx, const UPDT_PATCH_INFO& patch,
                                              std::string& paragraph);
[[nodiscard]] std::string CheckDocumentSuite(const Context& ctx);
[[nodiscard]] std::string CheckVmClusterSoft(const Context& ctx);
void RefreshDiskCompatibilityDb(const Context& ctx);
[[nodiscard]] std::string CheckDriveFirmware(const Context& ctx, const UPDT_PATCH_INFO& patch);
[[nodiscard]] std::string CheckExpansionFirmware(const Context& ctx);

}  // namespace updt::precheck
