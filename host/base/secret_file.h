// Reading a file that holds secrets (the user directory, a TLS private key): the checks run on the
// opened file, so that the file read is the file checked, and its text lives in wiped blocks only.
#ifndef VESKAR_HOST_BASE_SECRET_FILE_H_
#define VESKAR_HOST_BASE_SECRET_FILE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/secret.h"

namespace host {

using SecretChars = std::vector<char, WipingAllocator<char>>;

// ReadSecretFile reads the whole file at `path`, which must be a regular file (a symbolic link is
// followed: its target is checked) of at most `max_size` bytes. A file that every user may read
// gets "warning: PATH: the WHAT file WARNING" on stderr when `warning` is given. On failure it
// returns nullopt with one line naming the file and "the WHAT file" in *error.
std::optional<SecretChars> ReadSecretFile(const std::string& path, const char* what,
                                          size_t max_size, const char* warning, std::string* error);

}  // namespace host

#endif  // VESKAR_HOST_BASE_SECRET_FILE_H_
