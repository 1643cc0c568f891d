#pragma once
// The network core's log calls: a printf-style message with the caller's position.

#include "Logger.h"
#include "StringFormat.h"

#define NET_LOG(level, ...) KEMVO_LOG((level), StringFormat(__VA_ARGS__))
