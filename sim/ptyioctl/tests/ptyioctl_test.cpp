// The preload library as a program sees it: the test runs itself again with
// the library preloaded and checks the answers from inside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "testsupport.h"

namespace {

// Inside the preloaded child: exit status 0 when every check holds, else the
// number of the first that failed.
int childChecks() {
  auto pty = hubtest::openPtyPair();
  if (!pty) return 1;
  serial_struct ss{};
  if (ioctl(pty->slave, TIOCGSERIAL, &ss) != 0) return 2;
  if (ss.xmit_fifo_size <= 0 || ss.baud_base <= 0) return 3;
  ss.xmit_fifo_size = 1024;
  ss.flags |= ASYNC_LOW_LATENCY;
  if (ioctl(pty->slave, TIOCSSERIAL, &ss) != 0) return 4;
  serial_struct back{};
  if (ioctl(pty->slave, TIOCGSERIAL, &back) != 0) return 5;
  if (back.xmit_fifo_size != 1024 || !(back.flags & ASYNC_LOW_LATENCY)) return 6;
  // A second descriptor of its own starts from the defaults.
  int other = open(pty->slavePath.c_str(), O_RDWR | O_NOCTTY);
  serial_struct fresh{};
  if (other < 0 || ioctl(other, TIOCGSERIAL, &fresh) != 0 || fresh.xmit_fifo_size == 1024) return 7;
  close(other);
  // Everything else goes to the C library unchanged.
  int pending = -1;
  if (ioctl(pty->slave, TIOCOUTQ, &pending) != 0 || pending != 0) return 8;
  int fds[2];
  if (pipe(fds) != 0) return 9;
  errno = 0;
  if (ioctl(fds[0], TIOCGSERIAL, &ss) != -1 || errno != ENOTTY) return 10;
  return 0;
}

TEST(PtyIoctl, answers_serial_requests_on_ptys_only) {
  std::vector<std::string> argv{"/proc/self/exe", "--gtest_filter=PtyIoctl.*"};
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  argv[0] = self;
  hubtest::SpawnOptions opt;
  opt.preloadPty = true;
  opt.env.push_back("PTYIOCTL_CHILD=1");
  auto p = hubtest::spawnProcess(argv, opt);
  ASSERT_TRUE(p);
  ASSERT_TRUE(hubtest::waitExit(*p, 20000));
  EXPECT_TRUE(WIFEXITED(p->status)) << hubtest::outputOf(*p);
  EXPECT_EQ(WEXITSTATUS(p->status), 0) << "check " << WEXITSTATUS(p->status) << " failed";
}

TEST(PtyIoctl, without_the_library_a_pty_refuses_serial_requests) {
  if (getenv("PTYIOCTL_CHILD") != nullptr) return;
  auto pty = hubtest::openPtyPair();
  ASSERT_TRUE(pty);
  serial_struct ss{};
  errno = 0;
  EXPECT_EQ(ioctl(pty->slave, TIOCGSERIAL, &ss), -1);
  EXPECT_EQ(errno, ENOTTY);
}

}  // namespace

int main(int argc, char **argv) {
  if (getenv("PTYIOCTL_CHILD") != nullptr) return childChecks();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
