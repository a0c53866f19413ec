// Stack traces for log records (internal to the logger).
#pragma once

#include <string>

namespace logger::detail {

// The calling thread's stack, innermost frame first, without the logger's own frames:
// "function\n\tfile:line" per frame, frames separated by "\n".
std::string CaptureStack();

}  // namespace logger::detail
