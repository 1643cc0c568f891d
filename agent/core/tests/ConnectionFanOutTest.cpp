#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ConnectedPair.h"
#include "ConnectionFanOut.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::unique_ptr<ConnectedPair>> MakePairs(int count) {
  std::vector<std::unique_ptr<ConnectedPair>> pairs;
  for (int i = 0; i < count; ++i) pairs.push_back(std::make_unique<ConnectedPair>());
  return pairs;
}

// Keeps a pair's buffers small: a size set by hand also stops the system from
// growing them, so a line several times longer cannot go out until the peer reads.
void KeepBuffersSmall(ConnectedPair& pair) {
  pair.connection->Socket().set_option(boost::asio::socket_base::send_buffer_size(65536));
  pair.peer.set_option(boost::asio::socket_base::receive_buffer_size(65536));
}

std::vector<ConnectionFanOut::ConnectionPtr> Connections(
    const std::vector<std::unique_ptr<ConnectedPair>>& pairs) {
  std::vector<ConnectionFanOut::ConnectionPtr> connections;
  for (const auto& pair : pairs) connections.push_back(pair->connection);
  return connections;
}

// Reads a peer's lines, each without its "\n", until `count` arrived or the connection ends.
std::vector<std::string> ReadLines(ConnectedPair& pair, std::size_t count) {
  std::vector<std::string> lines;
  boost::asio::streambuf buffer;
  std::istream in(&buffer);
  boost::system::error_code ec;
  while (lines.size() < count && boost::asio::read_until(pair.peer, buffer, '\n', ec) > 0) {
    std::string line;
    std::getline(in, line);
    lines.push_back(std::move(line));
  }
  return lines;
}

// A line longer than the small send buffers of the test's connections: the
// system takes it in several pieces, so two writers without a common lock
// would interleave their lines.
std::string LongLine(const std::string& name, int number) {
  return name + " " + std::to_string(number) + " " + std::string(65536, name[0]) + "\n";
}

// The number of a whole line LongLine(name, number), else nothing.
std::optional<int> NumberOf(const std::string& line, const std::string& name) {
  const std::string prefix = name + " ";
  if (!line.starts_with(prefix)) return {};
  const int number = std::atoi(line.c_str() + prefix.size());
  if (line + "\n" != LongLine(name, number)) return {};
  return number;
}

// Lines to all connections from one thread while each connection's own thread
// answers on it: every line arrives whole, and each writer's lines in the order written.
TEST(ConnectionFanOut, LinesReachEveryConnectionWholeAndInOrder) {
  constexpr int kConnections = 8;
  constexpr int kLines = 10;
  for (const int helpers : {0, 4}) {
    SCOPED_TRACE(testing::Message() << helpers << " helpers");
    auto pairs = MakePairs(kConnections);
    for (const auto& pair : pairs) {
      pair->connection->Socket().set_option(boost::asio::socket_base::send_buffer_size(4096));
    }
    ConnectionFanOut fanOut;
    fanOut.Start(helpers);
    std::vector<std::thread> readers;
    std::vector<std::vector<std::string>> received(kConnections);
    for (int c = 0; c < kConnections; ++c) {
      readers.emplace_back([&, c] { received[c] = ReadLines(*pairs[c], 2 * kLines); });
    }
    std::vector<std::thread> answers;
    for (int c = 0; c < kConnections; ++c) {
      answers.emplace_back([&, c] {
        for (int i = 0; i < kLines; ++i) pairs[c]->connection->WriteAll(LongLine("reply", i));
      });
    }
    for (int i = 0; i < kLines; ++i) {
      EXPECT_TRUE(fanOut.WriteToAll(Connections(pairs), LongLine("status", i)).empty());
    }
    for (auto& answer : answers) answer.join();
    for (auto& reader : readers) reader.join();
    for (int c = 0; c < kConnections; ++c) {
      int nextStatus = 0;
      int nextReply = 0;
      for (const std::string& line : received[c]) {
        if (const auto status = NumberOf(line, "status")) {
          EXPECT_EQ(*status, nextStatus++) << "connection " << c;
        } else if (const auto reply = NumberOf(line, "reply")) {
          EXPECT_EQ(*reply, nextReply++) << "connection " << c;
        } else {
          ADD_FAILURE() << "connection " << c << " received a broken line";
        }
      }
      EXPECT_EQ(nextStatus, kLines) << "connection " << c;
      EXPECT_EQ(nextReply, kLines) << "connection " << c;
    }
  }
}

TEST(ConnectionFanOut, FailedWritesAreReportedAndTheOthersStillReceiveTheLine) {
  auto pairs = MakePairs(10);
  pairs[2]->connection->Close();
  pairs[5]->connection->Shutdown();
  ConnectionFanOut fanOut;
  fanOut.Start(3);
  const auto failed = fanOut.WriteToAll(Connections(pairs), "status\n");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], pairs[2]->connection);
  EXPECT_EQ(failed[1], pairs[5]->connection);
  for (int c : {0, 1, 3, 4, 6, 7, 8, 9}) {
    EXPECT_EQ(ReadLines(*pairs[c], 1), std::vector<std::string>{"status"}) << "connection " << c;
  }
}

// The first connection's peer reads nothing until the others have the line,
// and the line is far longer than that connection's buffers: its write can
// end only at its bound or once its peer reads.
TEST(ConnectionFanOut, APeerThatStopsReadingHoldsUpOnlyItsOwnWrite) {
  auto pairs = MakePairs(12);
  ConnectedPair& stuck = *pairs[0];
  KeepBuffersSmall(stuck);
  const std::string body = "status " + std::string(2 << 20, 's');
  const std::vector<std::string> expected{body};
  ConnectionFanOut fanOut;
  fanOut.Start(4);

  std::mutex mutex;
  std::condition_variable arrival;
  std::size_t arrived = 0;  // mutex
  std::vector<char> whole(pairs.size(), 0);
  std::vector<std::thread> readers;
  for (std::size_t c = 1; c < pairs.size(); ++c) {
    readers.emplace_back([&, c] {
      whole[c] = ReadLines(*pairs[c], 1) == expected;
      std::lock_guard lock(mutex);
      ++arrived;
      arrival.notify_all();
    });
  }
  auto written =
      std::async(std::launch::async, [&] { return fanOut.WriteToAll(Connections(pairs), body + "\n", 60s); });
  {
    std::unique_lock lock(mutex);
    // Only a hang fails this bound: it is far below the stuck write's own.
    EXPECT_TRUE(arrival.wait_for(lock, 20s, [&] { return arrived == pairs.size() - 1; }))
        << "the others waited for the stuck one";
  }
  EXPECT_EQ(written.wait_for(0s), std::future_status::timeout)
      << "the stuck write ended before its peer read";

  // The stuck peer reads at last: the write it held up finishes, within its bound.
  auto stuckRead = std::async(std::launch::async, [&] { return ReadLines(stuck, 1) == expected; });
  const auto failed = written.get();
  // Every write has ended: the shutdowns end the reads that are still waiting for a line.
  for (const auto& pair : pairs) pair->connection->Shutdown();
  EXPECT_TRUE(failed.empty());
  EXPECT_TRUE(stuckRead.get()) << "the stuck peer's line did not arrive whole";
  for (auto& reader : readers) reader.join();
  for (std::size_t c = 1; c < pairs.size(); ++c) EXPECT_TRUE(whole[c]) << "connection " << c;
}

}  // namespace
