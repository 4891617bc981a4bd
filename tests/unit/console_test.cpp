// The console switch, the write hook's "\r" before "\n", descriptor checks,
// standard output buffering and console_getchar.
#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "drivers/uart.h"
#include "qvlibc/errno.h"
#include "qvlibc/stdio.h"

namespace {

// A console that keeps every write call and serves queued input.
class Recording_uart : public Uart {
public:
  bool init(const Register_block *) override { return true; }
  int get_char(bool blocking) const override {
    // Counts failed polls too, so with ready_after at 5 the calls 1 to 4 return -1 and the fifth
    // delivers the first character.
    ++polls;
    if (blocking) blocking_used = true;
    if (input.empty() || polls < ready_after) return -1;
    int c = input.front();
    input.pop_front();
    return c;
  }
  int char_avail() const override { return !input.empty(); }
  int write(const char *data, uint64_t count, bool blocking) const override {
    bytes.append(data, count);
    ++calls;
    // Remembers a call that is not a single blocking byte; later good calls do not clear it.
    if (count != 1 || !blocking) odd_call = true;
    return static_cast<int>(count);
  }

  // The recording members are mutable because the Uart methods that fill them are const.
  mutable std::string bytes;
  mutable unsigned calls = 0;
  mutable bool odd_call = false;
  mutable std::deque<int> input;
  mutable unsigned polls = 0;
  unsigned ready_after = 0;   // input shows only from this poll on
  mutable bool blocking_used = false;
};

class Console : public ::testing::Test {
protected:
  // The order matters: with no console set the flush discards old text, and only then is dev
  // attached, so its record starts empty.
  void SetUp() override {
    set_console_uart(nullptr);
    fflush(stdout);   // drop whatever an earlier test left buffered
    set_console_uart(&dev);
    errno = 0;
  }
  // Flushes while dev is still attached, then detaches it, since dev dies with the fixture and the
  // console pointer must not outlive it.
  void TearDown() override {
    fflush(stdout);
    set_console_uart(nullptr);
  }
  Recording_uart dev;
};

TEST_F(Console, NewlineGetsCarriageReturnFirst) {
  // The result counts the caller's 3 bytes, although 4 reach the device.
  EXPECT_EQ(console_write(1, "a\nb", 3), 3);
  EXPECT_EQ(dev.bytes, std::string("\x61\x0d\x0a\x62"));
  EXPECT_EQ(dev.calls, 4u);
  EXPECT_FALSE(dev.odd_call) << "every byte goes out alone and blocking";
  EXPECT_EQ(console_write(2, "\n\n", 2), 2);
  EXPECT_EQ(dev.bytes, std::string("a\r\nb\r\n\r\n"));
}

TEST_F(Console, OtherDescriptorsAreRefused) {
  for (int fd : {0, 3, -1}) {
    errno = 0;
    EXPECT_EQ(console_write(fd, "xyz", 3), -1) << fd;
    EXPECT_EQ(errno, 9) << fd;
  }
  EXPECT_EQ(dev.bytes, "");
}

// With no console even descriptors 0 and 3 report success, so the descriptor check applies only
// while one is set.
TEST_F(Console, WithoutConsoleOutputIsDroppedAsWritten) {
  set_console_uart(nullptr);
  for (int fd : {0, 1, 2, 3}) {
    errno = 0;
    EXPECT_EQ(console_write(fd, "hello", 5), 5) << fd;
    EXPECT_EQ(errno, 0) << fd;
  }
  EXPECT_EQ(console_getchar(), -1);
  EXPECT_EQ(dev.bytes, "");
}

TEST_F(Console, StdoutWaitsForNewline) {
  printf("abc %d", 12);
  putchar('!');
  fputs("def", stdout);
  EXPECT_EQ(dev.bytes, "") << "nothing may reach the device before a newline";
  puts("");   // the newline puts appends
  EXPECT_EQ(dev.bytes, "abc 12!def\r\n");
  // Output goes out up to and including the newline; "two" stays buffered until the flush.
  printf("one\ntwo");
  EXPECT_EQ(dev.bytes, "abc 12!def\r\none\r\n");
  fflush(stdout);
  EXPECT_EQ(dev.bytes, "abc 12!def\r\none\r\ntwo");
}

// 255 bytes without a newline stay buffered, the 256th sends them all, and the next byte starts an
// empty buffer again.
TEST_F(Console, StdoutFlushesWhenBufferIsFull) {
  std::string chunk(255, 'x');
  fputs(chunk.c_str(), stdout);
  EXPECT_EQ(dev.bytes, "");
  putchar('y');   // the 256th byte fills the buffer
  EXPECT_EQ(dev.bytes, chunk + "y");
  putchar('z');
  EXPECT_EQ(dev.bytes, chunk + "y");
}

TEST_F(Console, StderrIsUnbufferedAndKeepsOrder) {
  printf("out ");
  // Writing to stderr first pushes out the pending stdout text, otherwise "out " would appear
  // after the error.
  fprintf(stderr, "err %s", "now");
  EXPECT_EQ(dev.bytes, "out err now");
  fputc('!', stderr);
  EXPECT_EQ(dev.bytes, "out err now!");
}

TEST_F(Console, BufferedTextGoesToTheConsoleCurrentAtFlush) {
  Recording_uart other;
  printf("early ");
  set_console_uart(&other);
  printf("late\n");
  EXPECT_EQ(dev.bytes, "");
  EXPECT_EQ(other.bytes, "early late\r\n");
  // The local device is destroyed before TearDown flushes, so dev has to be current again by then.
  set_console_uart(&dev);
}

TEST_F(Console, GetcharPollsWithoutBlocking) {
  dev.input = {'q', 'r'};
  dev.ready_after = 5;
  EXPECT_EQ(console_getchar(), 'q');
  EXPECT_EQ(dev.polls, 5u);
  // The poll count is already past ready_after, so the second character comes at the first try.
  EXPECT_EQ(console_getchar(), 'r');
  EXPECT_FALSE(dev.blocking_used) << "a blocking get_char was used";
}

} // namespace
