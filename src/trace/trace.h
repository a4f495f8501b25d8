// Trace output through the framework, for the login of one session handle.
#ifndef VESKAR_SRC_TRACE_TRACE_H_
#define VESKAR_SRC_TRACE_TRACE_H_

#include <cstddef>
#include <cstdint>

using SessionHandle = void*;

// Size of the per-call buffer a trace line with numbers is formatted in.
inline constexpr size_t kTraceLineSize = 512;

// VESKAR_Trace hands the finished line `text` to the framework when tracing is on for `handle`.
// It asks the framework afresh for every line and never fails its caller.
void VESKAR_Trace(SessionHandle handle, const char* text);

// VESKAR_DBG_Trace is the debug channel: it takes the same arguments and emits nothing.
void VESKAR_DBG_Trace(SessionHandle handle, const char* text);

// VESKAR_TraceF formats a line of 32-bit numbers into a 512-byte buffer of its own and hands it
// to VESKAR_Trace. The framework is asked first, so the line is only formatted when it is wanted.
void VESKAR_TraceF(SessionHandle handle, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// VESKAR_DBG_TraceF is the debug channel's counterpart of VESKAR_TraceF: it emits nothing.
void VESKAR_DBG_TraceF(SessionHandle handle, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Hex renders a 32-bit code as the unsigned bit pattern that "%x" prints.
inline constexpr uint32_t Hex(int32_t code) {
  return static_cast<uint32_t>(code);
}

#endif  // VESKAR_SRC_TRACE_TRACE_H_
