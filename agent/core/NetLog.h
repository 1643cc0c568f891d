#pragma once
// The network core's log calls: a printf-style message with the caller's position.

#include "Logger.h"
#include "StringFormat.h"

#define NET_LOG(level, ...) Logger::GetInstance().Log((level), StringFormat(__VA_ARGS__), __FILE__, __LINE__)
