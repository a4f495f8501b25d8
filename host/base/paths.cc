/*
 * Derives the library path from the location of the executable: the installed path is probed on
 * disk, while the build-tree path is returned as a fallback without a check.
 */
#include "base/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

namespace host {
namespace {

// ProgramDir returns the folder of the running program, or "." when /proc cannot tell.
std::string ProgramDir() {
  std::array<char, 4096> path{};
  // readlink adds no terminating NUL and cuts a longer target silently, so the string below is
  // built from the returned length.
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (n <= 0) {
    return ".";
  }
  const std::string exe(path.data(), static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string DefaultMethodLibrary() {
  const std::string dir = ProgramDir();
  std::string installed = dir + "/" + kPrivateLibraryDir + "/libveskar.so";
  if (IsFile(installed)) {
    return installed;
  }
  return dir + "/../src/libveskar.so";
}

}  // namespace host
