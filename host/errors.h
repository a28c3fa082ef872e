// The reason behind the last failed call of the function interface, for mk_error_message.
#pragma once

namespace mk {

// Records why a call failed (printf-style) and returns 1, the interface's failure status.
int reject(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
const char* last_error_message();

}  // namespace mk
