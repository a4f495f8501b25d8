// failmalloc.so: an LD_PRELOAD library that makes one allocation fail, to check that a program
// answers allocation failure with a message and an exit code instead of a crash. Allocations are
// counted from the program's main on (the C and C++ runtimes' start-up is not the program's to
// handle), in every thread.
//   FAILMALLOC_AT=N     the N-th allocation (from 1) returns NULL with ENOMEM
//   FAILMALLOC_FROM=N   the N-th and every later allocation fails
//   FAILMALLOC_COUNT=F  at exit, the number of allocations made is written to file F
//   FAILMALLOC_ARM=signal  count from the first SIGUSR2 instead of from main (a server armed
//                          once it listens, so that the indices are those of its requests)
// malloc, calloc, realloc, and the aligned forms are covered; C++'s operator new calls malloc.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* p, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

// The functions this library puts in place of the C library's.
void* memalign(size_t alignment, size_t size);
typedef int (*Main)(int, char**, char**);
int __libc_start_main(Main main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end);

static atomic_int armed;
static atomic_ulong count;
static unsigned long fail_at;
static unsigned long fail_from;

static unsigned long Number(const char* name) {
  const char* text = getenv(name);
  return text ? strtoul(text, NULL, 10) : 0;
}

// Fails tells whether this allocation is the one (or one of those) to fail.
static int Fails(void) {
  if (!atomic_load(&armed)) {
    return 0;
  }
  const unsigned long n = atomic_fetch_add(&count, 1) + 1;
  if ((fail_at != 0 && n == fail_at) || (fail_from != 0 && n >= fail_from)) {
    errno = ENOMEM;
    return 1;
  }
  return 0;
}

void* malloc(size_t size) {
  return Fails() ? NULL : __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  return Fails() ? NULL : __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  // realloc(p, 0) frees; that is no allocation.
  if (p != NULL && size == 0) {
    return __libc_realloc(p, size);
  }
  return Fails() ? NULL : __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) {
  return Fails() ? NULL : __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  return memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  if (Fails()) {
    return ENOMEM;
  }
  void* p = __libc_memalign(alignment, size);
  if (p == NULL) {
    return ENOMEM;
  }
  *out = p;
  return 0;
}

static void Report(void) {
  const char* path = getenv("FAILMALLOC_COUNT");
  if (path == NULL) {
    return;
  }
  char text[32];
  const int n = snprintf(text, sizeof text, "%lu\n", atomic_load(&count));
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write(fd, text, (size_t)n) < 0) {
      // Nothing to do: the driver sees no count.
    }
    close(fd);
  }
}

static Main real_main;

static void Arm(int signal_number) {
  (void)signal_number;
  atomic_store(&armed, 1);
}

static int ArmedMain(int argc, char** argv, char** envp) {
  fail_at = Number("FAILMALLOC_AT");
  fail_from = Number("FAILMALLOC_FROM");
  atexit(Report);
  const char* arm = getenv("FAILMALLOC_ARM");
  if (arm != NULL && strcmp(arm, "signal") == 0) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = Arm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &action, NULL);
  } else {
    atomic_store(&armed, 1);
  }
  return real_main(argc, argv, envp);
}

// The program's main is reached through __libc_start_main; the wrapper arms the counter there.
typedef int (*StartMain)(Main, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);
int __libc_start_main(Main main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
  const StartMain next = (StartMain)dlsym(RTLD_NEXT, "__libc_start_main");
  real_main = main;
  return next(ArmedMain, argc, argv, init, fini, rtld_fini, stack_end);
}
