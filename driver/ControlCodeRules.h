#pragma once
// What the dispatcher checks before it carries out a control code: the buffer
// it takes with its minimum size, what it needs of the file's binding, and which
// of the two it tests first. Kept as data so that every code follows one path.

#include <cstdint>

#include "WendrixStatus.h"

namespace wendrix {

enum class RequestBuffer : std::uint8_t {
  None,           // the code takes no buffer (or takes it itself)
  Input,          // the input buffer, at least MinimumSize bytes
  Output,         // the output buffer, at least MinimumSize bytes
  MappingOutput,  // the request's own output length, then the system buffer
};

enum class BindingNeed : std::uint8_t {
  NotUsed,
  Required,
  RequiredWithSendRing,
  RequiredWithStatusQueue,
  MustBeAbsent,
  ReportedInReply,  // the ring mappings: no binding is a status inside the reply
};

enum class CheckOrder : std::uint8_t { BufferFirst, BindingFirst };

struct ControlCodeRule {
  std::uint32_t Code;
  RequestBuffer Buffer;
  std::uint32_t MinimumSize;
  BindingNeed Binding;
  NTSTATUS BindingStatus;  // completion when the binding need is not met
  CheckOrder Order;
  NTSTATUS ShortBufferStatus;  // STATUS_SUCCESS: the status of the buffer retrieval itself
  // The most bytes the code can use of an output buffer: what it writes back
  // at most, and at least the minimum it asks for. An I/O layer that copies
  // buffers for the caller needs no larger one, whatever length is asked.
  std::uint32_t OutputBound;
};

// The rule of a code, or NULL for a code the device does not serve.
const ControlCodeRule* FindControlCodeRule(std::uint32_t code);

}  // namespace wendrix
