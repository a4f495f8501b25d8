// A watch over freed heap memory, for the tests that check that no secret outlives its owner:
// every block the program frees through operator delete while a watch runs is searched for the
// watched byte strings. Linking freed_blocks.cc replaces the program's operator new and delete.
#ifndef VESKAR_HOST_TESTS_SUPPORT_FREED_BLOCKS_H_
#define VESKAR_HOST_TESTS_SUPPORT_FREED_BLOCKS_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>

namespace host::testing {

// FreedBlocksHolding runs `run` and returns how many heap blocks freed meanwhile held one of
// `needles` (at most four, each non-empty). One watch at a time.
int FreedBlocksHolding(std::initializer_list<std::span<const uint8_t>> needles,
                       const std::function<void()>& run);

}  // namespace host::testing

#endif  // VESKAR_HOST_TESTS_SUPPORT_FREED_BLOCKS_H_
