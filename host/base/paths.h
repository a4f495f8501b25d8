// Where a program of the host finds the method: beside itself in an installed tree
// (PREFIX/bin/PROGRAM and PREFIX/lib/veskar/libveskar.so), or in the build tree it was built in
// (BUILD/host/PROGRAM and BUILD/src/libveskar.so). Both are found relative to the running
// program, so an unpacked tree works from any prefix.
#ifndef VESKAR_HOST_PATHS_H_
#define VESKAR_HOST_PATHS_H_

#include <string>

namespace host {

// The folder of the private libraries relative to the folder of the programs.
inline constexpr char kPrivateLibraryDir[] = "../lib/veskar";

// DefaultMethodLibrary returns the path of libveskar.so for a program that was given no
// --library: the installed layout's when that file exists, else the build tree's.
std::string DefaultMethodLibrary();

}  // namespace host

#endif  // VESKAR_HOST_PATHS_H_
