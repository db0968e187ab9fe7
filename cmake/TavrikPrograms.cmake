# What every program that drives a terminal library links with.

# Binds every import of the program when it starts (immediate binding, "-z now"), so that a
# replacement library lacking one of the six functions is refused by the loader at start,
# with the loader's message ("symbol lookup error ... undefined symbol"), instead of the
# program failing the first time it calls the missing function. Windows loaders already
# resolve every import of a DLL at load time.
function(tavrik_bind_imports_at_start target)
    if(APPLE)
        target_link_options(${target} PRIVATE "LINKER:-bind_at_load")
    elseif(NOT WIN32)
        target_link_options(${target} PRIVATE "LINKER:-z,now")
    endif()
endfunction()
