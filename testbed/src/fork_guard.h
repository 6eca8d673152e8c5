// The test process's forks, kept apart from the threads that serve trapped calls.
//
// A test process forks appliance processes while threads of the testbed serve the trapped calls
// of programs that run. A fork copies the memory allocator as it stands; when another thread holds
// one of its locks at that moment, the child's first allocation waits forever. The sanitizers'
// allocator takes no care of this, and a thread holds such locks while it answers a call and while
// it starts or ends. So a serving thread answers with the fork lock held shared, its start is
// awaited, and it ends only when its owner joins it; a fork takes the lock exclusively.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace testbed::detail {

// Held shared while a thread answers a trapped call.
std::shared_mutex& ForkLock();

// fork() from the test process, while no thread answers a call. Only for the process that owns
// serving threads: a child has none, and forks as it likes.
[[nodiscard]] pid_t Fork();

// Starts a thread running serve() into threads (guarded by mu) and returns once it runs.
void StartServing(std::vector<std::thread>& threads, std::mutex& mu, std::function<void()> serve);

// For a serving thread whose run is over: waits until stopFd (the read end of its owner's stop
// pipe) turns readable, which the owner makes it just before it joins the thread.
void AwaitStop(int stopFd);

}  // namespace testbed::detail
