// The real libveskar.so, loaded once per benchmark program through the framework stand-in.
#ifndef VESKAR_BENCH_METHOD_LIBRARY_H_
#define VESKAR_BENCH_METHOD_LIBRARY_H_

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework.h"

// Method returns the loaded library; a failed load ends the program with a message.
inline const framework::MethodLibrary& Method() {
  static const std::unique_ptr<framework::MethodLibrary> library = [] {
    std::string error;
    auto lib = framework::MethodLibrary::Load(VESKAR_LIBRARY_PATH, &error);
    if (!lib) {
      std::fprintf(stderr, "cannot load %s: %s\n", VESKAR_LIBRARY_PATH, error.c_str());
      std::exit(1);
    }
    return lib;
  }();
  return *library;
}

#endif  // VESKAR_BENCH_METHOD_LIBRARY_H_
