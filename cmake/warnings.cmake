# One warning list for the project's own targets.
set(VESKAR_WARNINGS
    -Wall -Wextra -Wformat=2 -Wshadow -Wsign-compare -Wcast-qual -Wvla
    -Wmissing-declarations -Wimplicit-fallthrough -Wwrite-strings -Wconversion -Wno-sign-conversion)
if(VESKAR_WERROR)
  list(APPEND VESKAR_WARNINGS -Werror)
endif()

# veskar_warnings(target) applies the list to one target.
function(veskar_warnings target)
  target_compile_options(${target} PRIVATE ${VESKAR_WARNINGS})
  # GCC 12 at -O3 reports bogus array-bounds and stringop errors inside the inlined copies
  # of std::vector (GCC bugs 107852 and 106199). The method's own objects use no containers and
  # keep both warnings.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
     AND NOT target STREQUAL "veskar_objs")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()
