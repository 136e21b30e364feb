# Hardening and reproducible paths for every target, as Debian builds its packages (dpkg-buildflags with
# hardening=+all): position-independent executables, stack protector, format checks, read-only
# relocations resolved at start (bindnow), fortified C library calls where the optimiser can see sizes,
# and the source and build directories mapped away from debug information and __FILE__.
include(CheckPIESupported)
check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# -fno-ident: no compiler version in a .comment section, which the distribution strips.
add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security -fno-ident)
add_link_options(-Wl,-z,relro -Wl,-z,now)
# _FORTIFY_SOURCE needs optimisation (the C library warns otherwise) and is redundant under the sanitizers.
if(NOT KORVANE_SANITIZE AND NOT KORVANE_FUZZ)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
# The build directory may lie inside the source directory: the later, more specific map wins.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
