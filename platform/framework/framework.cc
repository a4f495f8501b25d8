#include "framework.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "records.h"
#include "wipe.h"

namespace framework {

std::vector<uint16_t> UnitsFromUtf8(std::string_view utf8) {
  std::vector<uint16_t> units;
  // Counted with the same steps as the conversion below: one unit per character, two for a
  // 4-byte one.
  size_t count = 0;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    count += n == 4 ? 2 : 1;
    i += n;
  }
  units.reserve(count);
  size_t i = 0;
  while (i < utf8.size()) {
    const auto c = static_cast<uint8_t>(utf8[i]);
    uint32_t cp = c;
    size_t n = 1;
    if (c >= 0xF0) {
      cp = c & 0x07u;
      n = 4;
    } else if (c >= 0xE0) {
      cp = c & 0x0Fu;
      n = 3;
    } else if (c >= 0xC0) {
      cp = c & 0x1Fu;
      n = 2;
    }
    for (size_t k = 1; k < n && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3Fu);
    }
    i += n;
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  return units;
}

PasswordAnswer::~PasswordAnswer() {
  SecureWipe(units.data(), units.size() * sizeof(uint16_t));
}

void Session::Reset() {
  calls.clear();
  trace_lines.clear();
  reply.reset();
  end_code.reset();
  read_buffer = nullptr;
  begin_calls = end_calls = write_calls = password_fetches = 0;
}

std::unique_ptr<MethodLibrary> MethodLibrary::Load(const std::string& path, std::string* error) {
  void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    if (error != nullptr) {
      const char* why = dlerror();
      *error = why != nullptr ? why : "dlopen failed";
    }
    return nullptr;
  }
  auto entry = reinterpret_cast<Entry>(dlvsym(dl, "veskar", "VESKAR_VERSION_1.0.0"));
  if (entry == nullptr) {
    if (error != nullptr) {
      *error = path + ": no symbol veskar at version VESKAR_VERSION_1.0.0";
    }
    dlclose(dl);
    return nullptr;
  }
  return std::unique_ptr<MethodLibrary>(new MethodLibrary(dl, entry));
}

MethodLibrary::~MethodLibrary() {
  dlclose(dl_);
}

}  // namespace framework

using framework::CallKind;
using framework::Session;

extern "C" {

int32_t LGN_Begin(void* handle) {
  Session* s = Session::FromHandle(handle);
  s->Record(CallKind::kBegin);
  ++s->begin_calls;
  return s->begin_result;
}

int32_t LGN_Read(void* handle, int32_t* length, uint8_t* buffer) {
  Session* s = Session::FromHandle(handle);
  s->Record(CallKind::kRead);
  s->read_buffer = buffer;
  if (s->read_result != 0) {
    return s->read_result;
  }
  // The method's buffer has room for one record buffer; a longer message is cut there and its
  // whole length reported.
  const size_t n = std::min<size_t>(s->message.size(), VESKAR_RECORD_BUFFER_SIZE);
  if (n != 0) {
    std::memcpy(buffer, s->message.data(), n);
  }
  *length = s->read_length.value_or(static_cast<int32_t>(s->message.size()));
  return 0;
}

int32_t LGN_Write(void* handle, int32_t length, const uint8_t* buffer) {
  Session* s = Session::FromHandle(handle);
  s->Record(CallKind::kWrite, length);
  ++s->write_calls;
  // The reply's storage is reused from the session's last login: no allocation per write.
  if (!s->reply.has_value()) {
    s->reply.emplace();
  }
  if (length > 0) {
    s->reply->assign(buffer, buffer + length);
  } else {
    s->reply->clear();
  }
  return s->write_result;
}

int32_t LGN_End(void* handle, int32_t code, int32_t /*reserved1*/, int32_t /*reserved2*/) {
  Session* s = Session::FromHandle(handle);
  s->Record(CallKind::kEnd, code);
  ++s->end_calls;
  s->end_code = code;
  return 0;
}

int32_t LGN_GetPassword(void* handle, uint32_t* passwordLength, uint8_t* unicodePassword,
                        uint32_t* passwordFlags, uint32_t* otherInfo, int32_t* graceLogins) {
  Session* s = Session::FromHandle(handle);
  s->Record(CallKind::kGetPassword, static_cast<int32_t>(*passwordLength));
  const size_t fetch = static_cast<size_t>(s->password_fetches++);
  if (s->passwords.empty()) {
    return -1697;
  }
  const framework::PasswordAnswer& a = s->passwords[std::min(fetch, s->passwords.size() - 1)];
  // Write no more units than the caller said it has room for.
  const size_t room = *passwordLength;
  const size_t n = std::min(a.units.size(), room);
  // Little-endian byte by byte, from a pointer held in a local: the byte stores may alias
  // anything, and would otherwise have the vector's data pointer loaded again for every unit.
  const uint16_t* units = a.units.data();
  for (size_t i = 0; i < n; ++i) {
    const uint16_t unit = units[i];
    unicodePassword[2 * i] = static_cast<uint8_t>(unit);
    unicodePassword[2 * i + 1] = static_cast<uint8_t>(unit >> 8);
  }
  *passwordLength = a.reported_length.value_or(static_cast<uint32_t>(a.units.size()));
  *passwordFlags = a.flags;
  *otherInfo = a.other_info;
  *graceLogins = a.grace_logins;
  return a.result;
}

int32_t LGN_TraceEnabled(void* handle) {
  Session* s = Session::FromHandle(handle);
  s->Record(CallKind::kTraceEnabled);
  return s->trace_enabled ? 1 : 0;
}

int32_t LGN_TraceEx(void* handle, const char* text) {
  Session* s = Session::FromHandle(handle);
  s->Record(CallKind::kTraceEx);
  s->trace_lines.emplace_back(text);
  return s->trace_result;
}

}  // extern "C"
