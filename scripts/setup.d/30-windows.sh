# mingw-w64, Wine (32-bit: adds i386 to dpkg), LLVM, lld, LMDB's source.
# mingw-w64 cross-builds lkup.dll and our w3btrv7.dll for i686 and Wine
# runs their tests; wine32 needs the i386 architecture.  llvm-dlltool makes
# the MSVC-style import library and lld-link links a test program against
# it.  Debian has no mingw build of LMDB: w3btrv7.dll compiles the source
# of Debian's own lmdb package, of the version the Linux build links
# (liblmdb-dev), which this step fetches into the user's cache.  The
# Japanese locale's source (locales) lets the Wine tests make ja_JP.UTF-8
# in a directory of their own.
architecture i386
packages mingw-w64 wine wine32 llvm lld liblmdb-dev dpkg-dev locales

# Where the cross build looks for LMDB's source (windows/CMakeLists.txt
# looks in the same place): one directory per Debian version.
lmdb_source_cache() { printf '%s\n' "${XDG_CACHE_HOME:-$HOME/.cache}/lkup"; }

# Fetches and unpacks the lmdb source package with apt-get through a
# source list and state directory of its own, so the machine's apt
# configuration and package lists stay as they were.  apt checks the
# archive's signature on the index and the files' hashes against it, so
# dpkg-source need not check them again (it could not check the uploader's
# signature without the large debian-keyring).
fetch_lmdb_source() {
  local version cache dir work codename mirror
  version=$(dpkg-query -W -f='${source:Version}' liblmdb-dev 2>/dev/null || true)
  if [ -z "$version" ]; then
    echo "setup: liblmdb-dev is not installed; cannot tell which LMDB source to fetch" >&2
    return 1
  fi
  cache=$(lmdb_source_cache)
  dir=$cache/lmdb-$version
  [ ! -f "$dir/libraries/liblmdb/mdb.c" ] || return 0
  codename=$(. /etc/os-release && printf '%s' "${VERSION_CODENAME:-}")
  if [ -z "$codename" ]; then
    echo "setup: /etc/os-release names no release; cannot fetch the lmdb source" >&2
    return 1
  fi
  mirror=${LKUP_DEBIAN_MIRROR:-http://deb.debian.org/debian}
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/fetch.XXXXXX")
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/src"
  printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s %s main\n' \
    "$mirror" "$codename" > "$work/sources.list"
  local apt_private=(-o "Dir::Etc::SourceList=$work/sources.list"
    -o "Dir::Etc::SourceParts=$work/parts" -o "Dir::State::Lists=$work/lists"
    -o "Dir::Cache=$work/cache" -o "APT::Sandbox::User=$(id -un)")
  echo "setup: fetching the lmdb $version source package into $dir"
  if apt-get "${apt_private[@]}" -qq update &&
     (cd "$work/src" && apt-get "${apt_private[@]}" -qq source --download-only "lmdb=$version") &&
     (cd "$work/src" && dpkg-source --no-check -x "lmdb_${version#*:}.dsc" unpacked >/dev/null); then
    rm -rf "$dir"
    mv "$work/src/unpacked" "$dir"
    rm -rf "$work"
  else
    rm -rf "$work"
    echo "setup: could not fetch the lmdb $version source package" >&2
    return 1
  fi
}
afterwards fetch_lmdb_source
