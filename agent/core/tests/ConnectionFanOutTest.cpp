#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <chrono>
#include <cstdlib>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ConnectedPair.h"
#include "ConnectionFanOut.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::unique_ptr<ConnectedPair>> MakePairs(int count) {
  std::vector<std::unique_ptr<ConnectedPair>> pairs;
  for (int i = 0; i < count; ++i) pairs.push_back(std::make_unique<ConnectedPair>());
  return pairs;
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

// The first connection's peer reads nothing and its socket buffer is full:
// the others receive the line long before that write gives up.
TEST(ConnectionFanOut, APeerThatStopsReadingHoldsUpOnlyItsOwnWrite) {
  auto pairs = MakePairs(12);
  auto& stuck = pairs[0]->connection->Socket();
  const std::string filler(65536, 'f');
  boost::system::error_code full;
  // Left on: switching it off would also make the connection's own writes block.
  stuck.non_blocking(true);
  while (!full) stuck.send(boost::asio::buffer(filler), 0, full);
  ConnectionFanOut fanOut;
  fanOut.Start(4);
  std::vector<std::thread> readers;
  std::vector<Clock::time_point> arrived(pairs.size());
  for (std::size_t c = 1; c < pairs.size(); ++c) {
    readers.emplace_back([&, c] {
      ReadLines(*pairs[c], 1);
      arrived[c] = Clock::now();
    });
  }
  const auto failed = fanOut.WriteToAll(Connections(pairs), "status\n", 3s);
  const auto returned = Clock::now();
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(failed, std::vector<ConnectionFanOut::ConnectionPtr>{pairs[0]->connection});
  for (std::size_t c = 1; c < pairs.size(); ++c) {
    EXPECT_LT(arrived[c], returned - 1s) << "connection " << c << " waited for the stuck one";
  }
}

}  // namespace
