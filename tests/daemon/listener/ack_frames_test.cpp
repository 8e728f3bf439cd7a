// Gathered acknowledgement frames: the same bytes as one write_frame per MessageAck,
// delivered whole through partial and interrupted writes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "codec/frame.h"

namespace tally {
namespace {

struct SocketPair {
  UniqueFd writer, reader;
};

// Receives and sends on the pair give up after 10 s, so a write or read that never
// completes fails the test instead of hanging it.
SocketPair socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  timeval deadline{10, 0};
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline);
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Reads until the peer shuts its writing side.
std::string read_to_end(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

const MessageAck kAcks[] = {
    {true, 1, std::nullopt},  {false, 2, "EmptyName"},
    {false, 3, "InvalidRI6"}, {true, 18446744073709551615u, std::nullopt},
    {true, 0, std::nullopt},
};

TEST(AckFrames, SameBytesAsOneWriteFramePerAck) {
  SocketPair separate = socket_pair();
  ASSERT_TRUE(separate.writer);
  for (const MessageAck& ack : kAcks) {
    ASSERT_TRUE(write_frame(Frame::from_json(ack), separate.writer));
  }
  ::shutdown(separate.writer.get(), SHUT_WR);
  const std::string expected = read_to_end(separate.reader.get());

  std::string gathered;
  for (const MessageAck& ack : kAcks) append_frame(gathered, ack);
  EXPECT_EQ(gathered, expected);

  SocketPair together = socket_pair();
  ASSERT_TRUE(together.writer);
  ASSERT_TRUE(write_frames(together.writer, gathered));
  ::shutdown(together.writer.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(together.reader.get()), expected);
}

TEST(AckFrames, FrameLayout) {
  std::string out = "x";  // appended after what is already there
  append_frame(out, MessageAck{true, 7, std::nullopt});
  const std::string json = R"({"success":true,"seq_number":7})";
  ASSERT_EQ(out.size(), 1 + kFrameHeaderSize + json.size());
  EXPECT_EQ(out[0], 'x');
  EXPECT_EQ(out.substr(1, 5),
            (std::string{'\x01', '\0', '\0', '\0', static_cast<char>(json.size())}));
  EXPECT_EQ(out.substr(6), json);
}

std::string many_acks(std::size_t count) {
  std::string frames;
  for (std::size_t i = 1; i <= count; ++i) {
    append_frame(frames,
                 MessageAck{i % 3 != 0, i,
                            i % 3 != 0 ? std::nullopt : std::optional<std::string>("EmptyName")});
  }
  return frames;
}

TEST(AckFrames, PartialWritesDeliverEverythingInOrder) {
  SocketPair pair = socket_pair();
  ASSERT_TRUE(pair.writer);
  int small = 4096;
  ::setsockopt(pair.writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(pair.reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const std::string frames = many_acks(20000);  // far beyond both buffers
  std::string received;
  std::thread reader([&] { received = read_to_end(pair.reader.get()); });
  auto written = write_frames(pair.writer, frames);
  ::shutdown(pair.writer.get(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(received, frames);
}

std::atomic<int> g_interruptions{0};
void count_interruption(int) { g_interruptions.fetch_add(1, std::memory_order_relaxed); }

TEST(AckFrames, InterruptedWritesGoOn) {
  struct sigaction action {};
  action.sa_handler = count_interruption;  // no SA_RESTART: a blocked send returns early
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  SocketPair pair = socket_pair();
  ASSERT_TRUE(pair.writer);
  int small = 4096;
  ::setsockopt(pair.writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string frames = many_acks(5000);
  Result<void, FrameError> written = fail(FrameError::invalid_frame_type(0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    written = write_frames(pair.writer, frames);
    done = true;
  });
  // The writer blocks on the full socket; signals hit it there, then the reader drains.
  pthread_t target = writer.native_handle();
  for (int i = 0; i < 20 && !done; ++i) {
    ::pthread_kill(target, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string received;
  std::thread reader([&] { received = read_to_end(pair.reader.get()); });
  writer.join();
  ::shutdown(pair.writer.get(), SHUT_WR);
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GT(g_interruptions.load(), 0);
  EXPECT_TRUE(written);
  EXPECT_EQ(received, frames);
}

TEST(AckFrames, PeerGoneIsAnIoErrorNotASignal) {
  SocketPair pair = socket_pair();
  ASSERT_TRUE(pair.writer);
  pair.reader.reset();
  // SIGPIPE keeps its default action here: raising it would end the test program.
  auto written = write_frames(pair.writer, many_acks(3));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, FrameError::Kind::Io);
  EXPECT_EQ(written.error().io.kind, IoErrorKind::BrokenPipe);
}

}  // namespace
}  // namespace tally
