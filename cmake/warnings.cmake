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
endfunction()
