// A burst of system calls that a kill of the program does not cut short: the renames that put a
// set of boot files in place run to their end, so that a killed run leaves the old set or the new
// one, not a part of each.
#pragma once

// Runs fn(arg) in a child process that shares this process's memory, and waits until it has ended
// (CLONE_VFORK). A kill of this process meanwhile does not stop the child: fn runs to its end.
// fn may only make system calls. False when the child could not be made (fn did not run).
[[nodiscard]] bool UPDTRunToTheEnd(int (*fn)(void*), void* arg);
