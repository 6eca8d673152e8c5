// Cluster configuration lookup and its cache of host names, inside the appliance.
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "ha/ha.h"
#include "ha_testbed.h"

namespace {

using ha_test::Checks;
using ha_test::HaTest;

// Writes a cluster configuration, and sometimes a cache file, into the appliance from outside,
// then calls VEXOHAConfGet in a body run there and compares return codes and values. A body
// reports through its exit status: Checks keeps the code of the first failed check, and RunOk
// expects 0. What the lookup leaves behind, the cache file and the log lines, is mostly examined
// from outside once the body has ended. The fixture removes the configuration and the cache before
// each test, so every test starts with neither.
constexpr const char* kConf = "/usr/vexo/etc/packages/Twinora/ha.conf";
constexpr const char* kCache = "/tmp/.ha.conf";

struct ConfCase {
    const char* name;
    int type;
    int index;
    int size;  // output buffer size
    // Expected return code: 0 when a value was delivered, -1 when it was refused or not found.
    int ret;
    const char* value;  // expected output when ret is 0
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ConfCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfGet : public HaTest, public ::testing::WithParamInterface<ConfCase> {};

TEST_P(ConfGet, KeyOfTheType) {
    const ConfCase& c = GetParam();
    // The odd lines matter: host1 has spaces and quotes to strip, and notify_email has no value.
    // monitor_iface12 really exists, so a refusal of index 12 comes from the range check and not
    // from a missing key.
    Box().WriteFile(kConf,
                    "# cluster settings\n"
                    "host0=nodeA\n"
                    "host1 = \"nodeB\"\n"
                    "serial=SER123\n"
                    "cluster_ip=10.0.0.5\n"
                    "heartbeat_timeout=30\n"
                    "monitor_iface0=eth0\n"
                    "monitor_iface11=eth11\n"
                    "monitor_iface12=eth12\n"
                    "service_netmask5=255.255.255.0\n"
                    "notify_email=\n");
    RunOk([&c] {
        Checks ck;
        char out[128];
        // The filler makes a missing terminator visible: with a size of 1 the expected result is
        // "", which needs a zero byte written over the first 'x'.
        std::memset(out, 'x', sizeof out);
        ck.Eq(1, "VEXOHAConfGet", VEXOHAConfGet(c.type, c.index, out, c.size), c.ret);
        // The refused cases carry a null value, which must not be turned into a string view.
        if (c.ret == 0) ck.StrEq(2, "value", out, c.value);
        return ck.result();
    });
}

// Indexed types accept 0 to 11, while plain types ignore the index, so 99 still finds
// heartbeat_timeout. The size counts the terminator: 6 bytes hold "10.0." plus the zero, and 0
// bytes is an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfGet,
    ::testing::Values(ConfCase{"Host0", HA_CONF_HOST0, 0, 64, 0, "nodeA"},
                      ConfCase{"Host1Unquoted", HA_CONF_HOST1, 0, 64, 0, "nodeB"},
                      ConfCase{"PlainType", HA_CONF_SERIAL, 0, 64, 0, "SER123"},
                      ConfCase{"PlainTypeIgnoresIndex", HA_CONF_HEARTBEAT_TIMEOUT, 99, 64, 0, "30"},
                      ConfCase{"IndexedFirst", HA_CONF_MONITOR_IFACE, 0, 64, 0, "eth0"},
                      ConfCase{"IndexedEleven", HA_CONF_MONITOR_IFACE, 11, 64, 0, "eth11"},
                      ConfCase{"IndexedLastFamily", HA_CONF_SERVICE_NETMASK, 5, 64, 0,
                               "255.255.255.0"},
                      ConfCase{"IndexTwelveRefused", HA_CONF_MONITOR_IFACE, 12, 64, -1, nullptr},
                      ConfCase{"NegativeIndexRefused", HA_CONF_MONITOR_IFACE, -1, 64, -1, nullptr},
                      ConfCase{"UnknownTypeAbove", 41, 0, 64, -1, nullptr},
                      ConfCase{"UnknownTypeBelow", -1, 0, 64, -1, nullptr},
                      ConfCase{"KeyMissing", HA_CONF_CLUSTER_NAME, 0, 64, -1, nullptr},
                      ConfCase{"EmptyValueIsMissing", HA_CONF_NOTIFY_EMAIL, 0, 64, -1, nullptr},
                      ConfCase{"TruncatedToTheBuffer", HA_CONF_CLUSTER_IP, 0, 6, 0, "10.0."},
                      ConfCase{"OneByteBuffer", HA_CONF_CLUSTER_IP, 0, 1, 0, ""},
                      ConfCase{"NoBuffer", HA_CONF_CLUSTER_IP, 0, 0, -1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HaTest, ConfGetWithoutConfigurationFileFails) {
    RunOk([] {
        char out[64];
        Checks ck;
        ck.Eq(1, "host0", VEXOHAConfGet(HA_CONF_HOST0, 0, out, sizeof out), -1);
        ck.Eq(2, "serial", VEXOHAConfGet(HA_CONF_SERIAL, 0, out, sizeof out), -1);
        return ck.result();
    });
    // A failed host name lookup must not leave a cache file behind.
    EXPECT_FALSE(Box().Exists(kCache));
}

TEST_F(HaTest, HostNamesAreCachedOtherValuesAreNot) {
    Box().WriteFile(kConf, "host0=nodeA\nhost1=nodeB\nserial=SER123\n");
    RunOk([] {
        char out[64];
        Checks ck;
        ck.Eq(1, "serial", VEXOHAConfGet(HA_CONF_SERIAL, 0, out, sizeof out), 0);
        // Checked inside the body because the host lookups that follow create the file.
        ck.Eq(2, "cache after serial", ::access(kCache, F_OK), -1);
        ck.Eq(3, "host1", VEXOHAConfGet(HA_CONF_HOST1, 0, out, sizeof out), 0);
        ck.Eq(4, "host0", VEXOHAConfGet(HA_CONF_HOST0, 0, out, sizeof out), 0);
        return ck.result();
    });
    // The lines stand in lookup order, host1 first, not in the order of the configuration.
    EXPECT_EQ(Box().ReadFile(kCache), "host1=nodeB\nhost0=nodeA\n");
}

TEST_F(HaTest, CachedHostNameWinsUntilTheCacheGoes) {
    Box().WriteFile(kConf, "host0=nodeA\nhost1=nodeB\n");
    // The cached name differs from the configured one, so the returned value shows which file was
    // read.
    Box().WriteFile(kCache, "host0=oldA\n");
    RunOk([] {
        char out[64];
        Checks ck;
        ck.Eq(1, "host0", VEXOHAConfGet(HA_CONF_HOST0, 0, out, sizeof out), 0);
        ck.StrEq(2, "host0 value", out, "oldA");
        // A key missing from the cache is read from the configuration and added.
        ck.Eq(3, "host1", VEXOHAConfGet(HA_CONF_HOST1, 0, out, sizeof out), 0);
        ck.StrEq(4, "host1 value", out, "nodeB");
        return ck.result();
    });
    // The stale host0 line stays as it was and host1 is appended after it.
    EXPECT_EQ(Box().ReadFile(kCache), "host0=oldA\nhost1=nodeB\n");

    // With the cache gone, the same lookup has to fall back to the configuration and return nodeA.
    Box().Remove(kCache);
    RunOk([] {
        char out[64];
        Checks ck;
        ck.Eq(1, "host0", VEXOHAConfGet(HA_CONF_HOST0, 0, out, sizeof out), 0);
        ck.StrEq(2, "host0 value", out, "nodeA");
        return ck.result();
    });
}

TEST_F(HaTest, CacheIsOnlyUsedForHostNames) {
    Box().WriteFile(kConf, "serial=SER123\n");
    // Planted by hand: "CACHED" would come back if the lookup consulted the cache for this key.
    Box().WriteFile(kCache, "serial=CACHED\n");
    RunOk([] {
        char out[64];
        Checks ck;
        ck.Eq(1, "serial", VEXOHAConfGet(HA_CONF_SERIAL, 0, out, sizeof out), 0);
        ck.StrEq(2, "serial value", out, "SER123");
        return ck.result();
    });
}

TEST_F(HaTest, CacheWriteFailureIsLoggedAndIgnored) {
    Box().WriteFile(kConf, "host0=nodeA\n");
    Box().MkdirP(kCache);  // a directory: neither read as a cache nor writable
    RunOk([] {
        char out[64];
        Checks ck;
        // The value comes from the configuration, so failing to store it must not change the
        // return code.
        ck.Eq(1, "host0", VEXOHAConfGet(HA_CONF_HOST0, 0, out, sizeof out), 0);
        ck.StrEq(2, "host0 value", out, "nodeA");
        return ck.result();
    });
    // The text after the source and its digits must match exactly, and one lookup logs one
    // failure.
    EXPECT_EQ(CountHaLogs("ERROR", "conf", "Failed to set key", LOG_ERR), 1) << DumpLogs();
}

}  // namespace
