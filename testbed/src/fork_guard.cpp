#include "fork_guard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <future>

namespace testbed::detail {

std::shared_mutex& ForkLock() {
    static std::shared_mutex lock;
    return lock;
}

pid_t Fork() {
    std::unique_lock lock(ForkLock());
    return ::fork();
}

void StartServing(std::vector<std::thread>& threads, std::mutex& mu, std::function<void()> serve) {
    std::promise<void> running;
    std::future<void> started = running.get_future();
    {
        std::lock_guard lock(mu);
        threads.emplace_back([running = std::move(running), serve = std::move(serve)]() mutable {
            running.set_value();
            serve();
        });
    }
    started.wait();
}

void AwaitStop(int stopFd) {
    pollfd p{stopFd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}

}  // namespace testbed::detail
