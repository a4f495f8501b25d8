#include "trace/trace.h"

#include <cstdarg>
#include <cstdio>

#include "framework_api.h"

void VESKAR_Trace(SessionHandle handle, const char* text) {
  if (LGN_TraceEnabled(handle) != 0) {
    (void)LGN_TraceEx(handle, text);
  }
}

void VESKAR_DBG_Trace(SessionHandle /*handle*/, const char* /*text*/) {}

void VESKAR_TraceF(SessionHandle handle, const char* format, ...) {
  if (LGN_TraceEnabled(handle) == 0) {
    return;
  }
  char line[kTraceLineSize];
  va_list args;
  va_start(args, format);
  // Every message is far shorter than the buffer; vsnprintf would cut a longer one, never overrun.
  // The analyser loses track of va_start through the format attribute.
  (void)vsnprintf(line, sizeof line, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  (void)LGN_TraceEx(handle, line);
}

void VESKAR_DBG_TraceF(SessionHandle /*handle*/, const char* /*format*/, ...) {}
