// Writing a whole buffer to a file descriptor, for the programs' own files (the directory file,
// the grace-login ledger).
#ifndef VESKAR_HOST_BASE_FILE_IO_H_
#define VESKAR_HOST_BASE_FILE_IO_H_

#include <string_view>

namespace host {

// WriteAll writes every byte of `bytes` to `fd`, again after an interrupted or short write. It
// returns false with errno set (EIO for a write that wrote nothing) when a write fails.
bool WriteAll(int fd, std::string_view bytes);

}  // namespace host

#endif  // VESKAR_HOST_BASE_FILE_IO_H_
