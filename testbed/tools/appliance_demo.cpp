// Builds a simulated appliance with the testbed, runs the real updater in it and shows what the
// upgrade service would see: exit status, progress record, update log and system-log lines.
#include "testbed/appliance.h"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

void Show(testbed::Appliance& tb, const std::vector<std::string>& argv) {
    std::cout << "\n$";
    for (const auto& a : argv) std::cout << ' ' << a;
    std::cout << "\n";
    tb.ClearLogs();
    tb.Remove("/tmp/update.progress");
    testbed::RunOptions ro;
    ro.cwd = "/volume1/upd@te";
    auto r = tb.Run(argv, ro);
    std::cout << r.out;
    if (!r.err.empty()) std::cout << "[stderr] " << r.err;
    std::cout << "exit status: " << r.exitCode() << "\n";
    std::cout << "progress record: "
              << (tb.Exists("/tmp/update.progress") ? "\"" + tb.ReadFile("/tmp/update.progress") + "\""
                                                    : std::string("(none)"))
              << "\n";
    std::cout << "system log:\n";
    for (const auto& l : tb.Logs()) std::cout << "  <" << l.priority << "> " << l.text << "\n";
}

}  // namespace

int main() {
    if (auto why = testbed::Appliance::Unsupported()) {
        std::cerr << "cannot build the simulated appliance: " << *why << "\n";
        return 2;
    }
    try {
        testbed::Appliance tb;
        tb.WriteFile("/etc.defaults/VERSION",
                     "majorversion=\"7\"\nminorversion=\"1\"\nbuildnumber=\"42218\"\n");
        tb.WriteFile("/etc.defaults/vexoinfo.conf", "support_emmc_boot=\"no\"\nsupportsas=\"no\"\n");
        tb.InstallUpdater("/volume1/upd@te/updater");
        std::cout << "Simulated appliance ready: boot devices on loop" << tb.LoopNumber(1) << " and loop"
                  << tb.LoopNumber(2) << ", release unpacked in /volume1/upd@te\n";
        Show(tb, {"/volume1/upd@te/updater", "-h"});
        Show(tb, {"/volume1/upd@te/updater", "-z"});
        Show(tb, {"/volume1/upd@te/updater", "-k", "foo"});
        Show(tb, {"/volume1/upd@te/updater"});
        std::cout << "\nupdate log (/var/log/vexoupdate.log):\n"
                  << (tb.Exists("/var/log/vexoupdate.log") ? tb.ReadFile("/var/log/vexoupdate.log")
                                                           : std::string("(none)\n"));
    } catch (const std::exception& e) {
        std::cerr << "demo failed: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
