# The Windows DLL: mingw-w64 to cross-build it for i686, Wine (its 32-bit
# half, which needs the i386 architecture) to run its tests, llvm-dlltool
# for the MSVC-style import library and lld-link to link a test program
# against that library.
. "$(dirname "$0")/lib.sh"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  need_root dpkg
  $SUDO dpkg --add-architecture i386
  $SUDO apt-get update -qq
  export APT_UPDATED=1
fi
apt_install mingw-w64 wine wine32 llvm lld
