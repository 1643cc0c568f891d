#pragma once
// Waiting on a socket's native handle with a time limit.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

using NativeSocketHandle = boost::asio::ip::tcp::socket::native_handle_type;

// True when the socket became readable (or closed, or failed) within the time.
bool WaitReadable(NativeSocketHandle handle, std::chrono::milliseconds timeout);
// True when the socket can take more bytes (or failed) within the time.
bool WaitWritable(NativeSocketHandle handle, std::chrono::milliseconds timeout);
