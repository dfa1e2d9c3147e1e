# Hardening of everything this project builds (FWU_HARDENING, on by default):
#
#   position-independent executables     so that ASLR covers the program too
#   full RELRO, immediate binding        the GOT is read-only once loaded
#   -fstack-protector-strong             canaries in functions with arrays or
#                                        address-taken locals
#   _FORTIFY_SOURCE=2                    checked libc calls where sizes are
#                                        known; needs the optimiser, so not in
#                                        Debug builds
#
# Sanitizer builds turn it off: the sanitizers do these checks better and
# fortified libc calls would bypass their interceptors.
# scripts/check-hardening checks the result on a built program and on the
# board's module (the same, but that a module is no executable).

option(FWU_HARDENING "Build with PIE, full RELRO, stack protector and _FORTIFY_SOURCE" ON)

if(FWU_HARDENING)
    # Everything is linked statically into executables: -fPIE throughout,
    # but for the targets that set POSITION_INDEPENDENT_CODE, the board's
    # module and what it links, which get CMake's -fPIC instead.
    add_compile_options(
        "$<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<NOT:$<BOOL:$<TARGET_PROPERTY:POSITION_INDEPENDENT_CODE>>>>:-fPIE>")
    add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-pie>)
    add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fstack-protector-strong>)
    # Undefined first: some toolchains predefine it, and a second definition
    # with another value would warn.
    add_compile_options(
        "$<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<NOT:$<CONFIG:Debug>>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
    add_link_options(LINKER:-z,relro,-z,now)
endif()
