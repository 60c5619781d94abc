# Warnings for every target of the project; -Werror with VELORINTH_WERROR (CI turns it on).
add_library(velorinth_warnings INTERFACE)
target_compile_options(velorinth_warnings INTERFACE -Wall -Wextra -Wshadow)
# The codec's arithmetic on sizes and offsets is also held to narrowing warnings.
add_library(velorinth_strict_warnings INTERFACE)
target_compile_options(velorinth_strict_warnings INTERFACE -Wconversion -Wno-sign-conversion)
if(VELORINTH_WERROR)
  target_compile_options(velorinth_warnings INTERFACE -Werror)
endif()
