/*
 * Builds both ends of a TCP connection in its constructor, without threads or a running
 * io_context.
 */
#pragma once
// A control connection and its peer, connected on an ephemeral loopback port.

#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "ControlConnection.h"

struct ConnectedPair {
  ConnectedPair() : context(std::make_shared<boost::asio::io_context>()), peer(*context) {
    using boost::asio::ip::tcp;
    tcp::acceptor listener(*context, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    connection = std::make_shared<ControlConnection>(context);
    // Completes before accept is called, because the system queues the connection at the listening
    // socket.
    peer.connect(listener.local_endpoint());
    listener.accept(connection->Socket());
    connection->Prepare();
  }

  // Declared first because peer is constructed from it.
  std::shared_ptr<boost::asio::io_context> context;
  boost::asio::ip::tcp::socket peer;
  std::shared_ptr<ControlConnection> connection;
};
