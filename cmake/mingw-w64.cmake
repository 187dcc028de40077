# Cross-compiling for 64-bit Windows with mingw-w64 (Debian's g++-mingw-w64-x86-64,
# the POSIX thread model, which std::thread needs). Libraries are looked up in the
# compiler's own folder and in the sysroot named by DM_MINGW_SYSROOT (see
# scripts/mingw-sysroot.sh); everything is linked statically, so a program runs
# without DLLs beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(dm_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${dm_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${dm_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${dm_mingw}-windres)

if(NOT DM_MINGW_SYSROOT AND DEFINED ENV{DM_MINGW_SYSROOT})
  set(DM_MINGW_SYSROOT "$ENV{DM_MINGW_SYSROOT}")
endif()
set(DM_MINGW_SYSROOT "${DM_MINGW_SYSROOT}" CACHE PATH "Sysroot of the Windows libraries")
# try_compile projects see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DM_MINGW_SYSROOT)

set(CMAKE_FIND_ROOT_PATH /usr/${dm_mingw})
if(DM_MINGW_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${DM_MINGW_SYSROOT}")
  set(ENV{PKG_CONFIG_LIBDIR} "${DM_MINGW_SYSROOT}/lib/pkgconfig")
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/${dm_mingw}/lib/pkgconfig")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib's package has an import library beside the static one: take the static one.
set(ZLIB_USE_STATIC_LIBS ON)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
