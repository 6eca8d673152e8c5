// The steps that make a change of boot files survive a kill or a power cut: a burst of renames that
// a kill does not cut short, the flush of a folder's entries, a removal that never leaves data
// without a name, and the second name an old file keeps through a switch.
//
// The boot partitions have no journal: the file system writes a file's record, its data and the
// folder block that names it apart from each other, and a power cut keeps any of the writes since
// the last flush. A file whose record holds data but that no name reaches stops the boot-time check
// of the file system for a manual repair; an empty one it clears on its own.
#pragma once

#include <string>

// Runs fn(arg) in a child process that shares this process's memory, and waits until it has ended
// (CLONE_VFORK). A kill of this process meanwhile does not stop the child: fn runs to its end.
// fn may only make system calls. False when the child could not be made (fn did not run).
[[nodiscard]] bool UPDTRunToTheEnd(int (*fn)(void*), void* arg);

// Flushes a folder's entries to the device.
[[nodiscard]] bool UPDTSyncDir(const char* szDir);

// Removes a file whose data no one needs any more. A file of one name is emptied first and that is
// flushed, so that a power cut before the removal reaches the device leaves at worst an empty file
// with no name. True when the name is gone (a file already gone counts as removed).
[[nodiscard]] bool UPDTReleaseFile(const char* szPath);

// Gives the regular file szTarget its second name ("." + name + UPDT_BOOT_OLD_SUFFIX beside it) and
// flushes the file's record with its new count of names; the caller flushes the folder. A switch
// that then renames over the target or removes it takes a name from the old file, not its last one.
// The second name, or "" when the target is no regular file or cannot get one.
[[nodiscard]] std::string UPDTKeepOldName(const std::string& target);
