# mingw-w64, Wine (32-bit: adds i386 to dpkg), LLVM and lld.
# mingw-w64 cross-builds lkup.dll for i686 and Wine runs its tests; wine32
# needs the i386 architecture.  llvm-dlltool makes the MSVC-style import
# library and lld-link links a test program against it.
architecture i386
packages mingw-w64 wine wine32 llvm lld
