// A replacement operator new for tests that make one allocation of the code under test fail.
#ifndef VESKAR_HOST_TESTS_FAILING_NEW_H_
#define VESKAR_HOST_TESTS_FAILING_NEW_H_

namespace failing_new {

// Arm(n) makes the n-th operator new from now on throw std::bad_alloc (0: none), counting the
// allocations of every thread but those that set exempt_this_thread (the test's own).
void Arm(long n);
extern thread_local bool exempt_this_thread;

}  // namespace failing_new

#endif  // VESKAR_HOST_TESTS_FAILING_NEW_H_
