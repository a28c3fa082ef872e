#include "errors.h"

#include <cstdarg>
#include <cstdio>

namespace mk {

namespace {
// Per thread: callers on several threads each read the reason of their own failure.
thread_local char message[512] = "";
}

int reject(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  return 1;
}

const char* last_error_message() { return message; }

}  // namespace mk
