// Whole writes through file descriptors: every byte arrives after short writes, and a failure is
// reported with its errno.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/fd_write.h"
#include "core/unique_fd.h"
#include "kvfile_test_util.h"
#include "testbed/appliance.h"

namespace {

// Text of N bytes in which every position can be told apart from its neighbours.
std::string Numbered(std::size_t n) {
    std::string text;
    for (std::size_t i = 0; text.size() < n; ++i) text += std::to_string(i) + ",";
    text.resize(n);
    return text;
}

TEST(FdWriteAll, FileReceivesEveryByte) {
    const std::string path = testbed::ScratchDir() + "/whole";
    const std::string text = Numbered((1u << 20) + 7);
    vexo::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(vexo::WriteAll(fd.get(), text));
    EXPECT_TRUE(vexo::WriteAll(fd.get(), ""));
    fd.reset();
    EXPECT_EQ(kvtest::ReadFile(path), text);
}

// A pipe takes a large buffer in pieces while its reader drains it.
TEST(FdWriteAll, PipeReceivesEveryByteInOrder) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    vexo::UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    const std::string text = Numbered(3u << 20);
    std::string received;
    std::thread reader([&received, fd = readEnd.get()] {
        char buf[1000];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, n);
    });
    const bool ok = vexo::WriteAll(writeEnd.get(), text);
    writeEnd.reset();
    reader.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(received.size(), text.size());
    EXPECT_TRUE(received == text);
}

// A write that stops short at the file size limit is followed by one more, which reports the
// limit: the file holds every byte up to it, and the failure is EFBIG.
TEST(FdWriteAll, ShortWriteIsContinuedAndTheFailureReported) {
    const std::string path = testbed::ScratchDir() + "/limited";
    constexpr rlim_t kLimit = 10000;
    const std::string text = Numbered(3 * kLimit);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kLimit, kLimit};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(11);
        if (vexo::WriteAll(fd, text)) ::_exit(12);
        ::_exit(errno == EFBIG ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(kvtest::ReadFile(path), text.substr(0, kLimit));
}

TEST(FdWriteAll, BadDescriptorFailsWithItsErrno) {
    errno = 0;
    EXPECT_FALSE(vexo::WriteAll(-1, "x"));
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
