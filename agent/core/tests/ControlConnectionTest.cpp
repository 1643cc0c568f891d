/*
 * Runs a ControlConnection over a loopback socket pair and plays the remote end through pair.peer.
 * Each test builds its own ConnectedPair, so a connection that one test shuts down never reaches
 * another. Where two ends have to act at once, one of them runs in std::async, because a single
 * thread could end up waiting for itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "ConnectedPair.h"
#include "ControlConnection.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ControlConnection, WritesWholeLinesAndKnowsItsAddresses) {
  ConnectedPair pair;
  EXPECT_EQ(pair.connection->PeerAddress(), "127.0.0.1");
  EXPECT_EQ(pair.connection->LocalAddress(), "127.0.0.1");
  const std::string line = std::string(100000, 'a') + "\n";
  // The peer reads beside the write: 100001 bytes may be more than the socket buffers hold, and
  // WriteAll would then wait for a reader that has not started.
  auto reader = std::async(std::launch::async, [&] {
    std::string received(line.size(), '\0');
    asio::read(pair.peer, asio::buffer(received));
    return received;
  });
  EXPECT_TRUE(pair.connection->WriteAll(line));
  EXPECT_EQ(reader.get(), line);
}

TEST(ControlConnection, SendsWithoutWaitingToCoalesceSmallWrites) {
  ConnectedPair pair;
  // A change's status object and its reply go out as two small writes; Nagle's
  // algorithm would hold the second until the peer's delayed acknowledgement.
  tcp::no_delay noDelay;
  boost::system::error_code ec;
  pair.connection->Socket().get_option(noDelay, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(noDelay.value());
}

TEST(ControlConnection, AWriteToAPeerThatStopsReadingEndsAtItsBound) {
  ConnectedPair pair;
  const std::string chunk(1 << 20, 'b');
  boost::system::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  bool written = true;
  // Offers up to 256 MiB to a peer that never reads. The first chunks may still fit into the
  // socket buffers and succeed; the loop ends at the first write that fails and leaves its error
  // in ec.
  for (int i = 0; i < 256 && written; ++i) written = pair.connection->WriteAll(chunk, ec, 300ms);
  EXPECT_FALSE(written) << "the peer's buffers never filled";
  EXPECT_EQ(ec, asio::error::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // The half-written line is not continued: the connection was shut down.
  EXPECT_FALSE(pair.connection->WriteAll("more\n"));
}

TEST(ControlConnection, ShutdownFromAnotherThreadWakesABlockedRead) {
  ConnectedPair pair;
  auto reader = std::async(std::launch::async, [&] {
    std::array<char, 64> buffer;
    boost::system::error_code ec;
    pair.connection->ReadSome(buffer.data(), buffer.size(), ec);
    return ec;
  });
  // A shutdown before the thread has reached ReadSome would prove nothing about waking it, so 200
  // ms pass first.
  EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout) << "the read blocks while the peer is quiet";
  pair.connection->Shutdown();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  // Which error ends the read is left open; it only has to be one.
  EXPECT_TRUE(reader.get());
}

}  // namespace
