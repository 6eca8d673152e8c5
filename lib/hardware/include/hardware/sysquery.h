// Small system queries: partition geometry, the system partition's device, the hardware version,
// the system status dump and a signal-safe line read.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr const char* VEXO_SFDISK_PATH = "/sbin/sfdisk";
inline constexpr const char* VEXO_HW_VERSION_PATH = "/proc/sys/kernel/vexo_hw_version";
inline constexpr const char* VEXO_SYSTEM_DUMP_PATH = "/usr/vexo/sbin/vexo_system_dump";

// Partition iPartition (from 1) of the disk ("sda" or "/dev/sda") as the partitioning tool lists
// it: returns the number of sectors and stores the start sector and the partition type (each
// pointer may be absent); -1 on failure.
long long RCPartitionConfigs(int iPartition, const char* szDisk, unsigned long long* pStart,
                             int* pType);
// The device holding the system partition ("/dev/md0", "/dev/sda1" or "/dev/sda5"): 0 or -1.
int VEXODiskSysDevicePathGet(char* szDevPath, size_t cbDevPath);
// The hardware version string (first line of the kernel's hardware version file, cut at "-j"):
// 0 or -1.
int VEXOHwVersionGet(char* szBuf, size_t cbBuf);
// Runs the system status dump tool: 0 whatever its exit status, or the negative run result.
int VEXOSysStatusDump();
// fgets, retried at most twice more when a signal interrupts the read; errno is left as the
// caller had it.
char* VEXOProcFgets(char* szBuf, int cbBuf, FILE* stream);
