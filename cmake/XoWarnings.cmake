# One interface target carries the project's warning and sanitizer flags; every project target
# links it, third-party headers come in as SYSTEM through imported targets.
add_library(xo_warnings INTERFACE)
target_compile_options(xo_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wconversion -Wold-style-cast -Wnon-virtual-dtor
  $<$<BOOL:${XO_WERROR}>:-Werror>)

if(XO_SANITIZE)
  string(REPLACE ";" "," _xo_san "${XO_SANITIZE}")
  add_compile_options(-fsanitize=${_xo_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_xo_san})
endif()
