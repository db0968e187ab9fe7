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

# libemul.so is the programs' own, not a system library: it goes to a folder of its own,
# where the programs find it through their run path. Where there is a multiarch library
# folder (Debian and its derivatives), that folder is below it whatever the prefix, as in a
# /usr install: lib/<triplet>/tavrik-terminal.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_LIBDIR STREQUAL "lib")
    set(TAVRIK_PRIVATE_LIBDIR "lib/${CMAKE_LIBRARY_ARCHITECTURE}/tavrik-terminal")
else()
    set(TAVRIK_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/tavrik-terminal")
endif()
# Gives a program the run path $ORIGIN/<the private folder, relative to the program's folder>,
# as DT_RUNPATH (not DT_RPATH), so that LD_LIBRARY_PATH still comes first and another
# libemul.so put there replaces the installed one.
function(tavrik_use_private_libraries target)
    if(WIN32 OR APPLE)
        return()
    endif()
    cmake_path(ABSOLUTE_PATH TAVRIK_PRIVATE_LIBDIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
        OUTPUT_VARIABLE private)
    file(RELATIVE_PATH relative "${CMAKE_INSTALL_FULL_BINDIR}" "${private}")
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${relative}")
    target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
endfunction()
