#!/usr/bin/env bash
# scripts/setup and scripts/demo with apt-get, dpkg, dpkg-query and sudo
# replaced by stand-ins that record their calls, on a machine where nothing
# is installed: which packages each part asks for, that no part means every
# part, and that the demo asks for no Windows, clang or PostgreSQL package
# and adds no architecture to dpkg.  Nothing is installed.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bin=$work/bin
mkdir "$bin"
stand_in() { printf '#!/bin/sh\n%s\n' "$2" > "$bin/$1"; chmod +x "$bin/$1"; }
stand_in apt-get 'echo "apt-get $*" >> "$CALLS"'
stand_in dpkg 'echo "dpkg $*" >> "$CALLS"
case $1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) [ -z "$ALL_INSTALLED" ] || echo i386 ;;
esac'
stand_in dpkg-query 'case "$*" in
  *source:Version*) echo "dpkg-query $*" >> "$CALLS"; printf "0.9.24-1" ;;
  *) [ -n "$ALL_INSTALLED" ] && printf "install ok installed" ;;
esac'
# The lmdb source package, unpacked where the cross build looks for it.
stand_in dpkg-source 'echo "dpkg-source $*" >> "$CALLS"
for d; do :; done; mkdir -p "$d/libraries/liblmdb" && : > "$d/libraries/liblmdb/mdb.c"'
stand_in sudo 'exec "$@"'
# The demo stops at its build, right after its set-up.
stand_in cmake 'echo "cmake $*" >> "$CALLS"; exit 1'
export CALLS=$work/calls PATH=$bin:$PATH ALL_INSTALLED= HOME=$work/home
unset XDG_CACHE_HOME
# A caller's LKUP_SKIP_SETUP=1 (scripts/test honours it too) must not
# turn the demo's set-up off here: the cases below set it themselves.
unset LKUP_SKIP_SETUP
[ "$(command -v apt-get)" = "$bin/apt-get" ] || { echo "stand-ins not first on PATH" >&2; exit 1; }

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# run CMD...: runs CMD with an empty record; leaves its exit status in $status.
run() { : > "$CALLS"; status=0; "$@" > /dev/null 2>&1 || status=$?; }
# The packages of the record's apt-get install calls, sorted, on one line.
installed() {
  sed -n 's/^apt-get install //p' "$CALLS" | tr ' ' '\n' | grep -v '^-' | sort -u | xargs
}
architectures() { sed -n 's/^dpkg --add-architecture //p' "$CALLS" | xargs; }
sorted() { printf '%s\n' $* | sort -u | xargs; }
# Each run updates the package lists at most once and installs in one call.
calls_once() {
  local what
  for what in update install; do
    [ "$(grep -c "^apt-get $what" "$CALLS" || true)" -le 1 ] || fail "$1: apt-get $what more than once"
  done
}

# part | architectures it adds | packages it asks for
parts=(
  "base        |      | build-essential cmake"
  "tests       |      | libgtest-dev libgmock-dev googletest pkg-config git ca-certificates bash-completion"
  "recmgr      |      | liblmdb-dev lmdb-utils"
  "tool        |      | libcli11-dev locales libc-l10n"
  "dictionary  |      | mecab-ipadic"
  "windows     | i386 | mingw-w64 wine wine32 llvm lld liblmdb-dev dpkg-dev locales"
  "reliability |      | clang libclang-rt-dev"
  "postgres    |      | libpq-dev pkg-config postgresql"
  "network     |      | iproute2 nftables vde2 openssl"
  "bench       |      | libbenchmark-dev liblmdb-dev libsqlite3-dev pkg-config mecab-ipadic sqlite3"
  "packaging   |      | debhelper dpkg-dev lintian build-essential cmake pkg-config liblmdb-dev libcli11-dev libpq-dev libgtest-dev libgmock-dev man-db"
)
every=
names=
for row in "${parts[@]}"; do
  IFS='|' read -r part arch pkgs <<< "$row"
  part=$(xargs <<< "$part"); arch=$(xargs <<< "$arch")
  names+=" $part"; every+=" $pkgs"
  run bash "$top/scripts/setup" "$part"
  [ "$status" = 0 ] || fail "setup $part: exit status $status"
  [ "$(installed)" = "$(sorted "$pkgs")" ] || fail "setup $part asks for: $(installed)"
  [ "$(architectures)" = "$arch" ] || fail "setup $part adds architectures: $(architectures)"
  [ "$(bash "$top/scripts/setup" --list "$part" | sort | xargs)" = "$(sorted "$pkgs")" ] ||
    fail "setup --list $part differs from what it installs"
  calls_once "setup $part"
done
steps=$(for f in "$top"/scripts/setup.d/[0-9][0-9]-*.sh; do f=${f##*/}; f=${f#??-}; echo "${f%.sh}"; done | sort | xargs)
[ "$(sorted "$names")" = "$steps" ] || fail "the table's parts ($names) are not the steps of setup.d ($steps)"

# The windows part fetches the lmdb source of the installed liblmdb-dev's
# version through a source list and package lists of its own, never the
# machine's, and unpacks it into the user's cache; once there, it is not
# fetched again.
rm -rf "$HOME/.cache"
run bash "$top/scripts/setup" windows
fetches=$(grep '^apt-get .*source --download-only' "$CALLS" || true)
[[ "$fetches" == *"lmdb=0.9.24-1"* ]] || fail "setup windows fetches: ${fetches:-nothing}"
for call in $(grep -n '^apt-get' "$CALLS" | grep -v '^[0-9]*:apt-get \(update\|install\)' | cut -d: -f1); do
  line=$(sed -n "${call}p" "$CALLS")
  for opt in Dir::Etc::SourceList=$HOME/.cache/lkup/ Dir::Etc::SourceParts=$HOME/.cache/lkup/ \
             Dir::State::Lists=$HOME/.cache/lkup/; do
    [[ "$line" == *"$opt"* ]] || fail "a fetch without its own $opt: $line"
  done
done
[ -f "$HOME/.cache/lkup/lmdb-0.9.24-1/libraries/liblmdb/mdb.c" ] || fail "lmdb source not unpacked"
[ -z "$(find "$HOME/.cache/lkup" -maxdepth 1 -name 'fetch.*')" ] || fail "the fetch left its work directory"
run bash "$top/scripts/setup" windows
! grep -q 'source --download-only' "$CALLS" || fail "the lmdb source was fetched again"

# No part, and "all": every package of every part, the Wine's i386 included.
for args in "" all; do
  run bash "$top/scripts/setup" $args
  [ "$status" = 0 ] || fail "setup $args: exit status $status"
  [ "$(installed)" = "$(sorted "$every")" ] || fail "setup $args asks for: $(installed)"
  [ "$(architectures)" = i386 ] || fail "setup $args adds architectures: $(architectures)"
  calls_once "setup $args"
done

# The demo: the compiler, CMake, LMDB, CLI11 and the dictionary, nothing else
# that is big, and no change to dpkg's architectures.
run bash "$top/scripts/demo"
grep -q '^cmake ' "$CALLS" || fail "demo did not reach its build (exit status $status)"
demo=$(installed)
for p in build-essential cmake liblmdb-dev libcli11-dev mecab-ipadic; do
  [[ " $demo " == *" $p "* ]] || fail "demo does not ask for $p"
done
for p in wine wine32 mingw-w64 clang llvm lld postgresql libpq-dev libclang-rt-dev debhelper lintian; do
  [[ " $demo " != *" $p "* ]] || fail "demo asks for $p"
done
! grep -q -- '--add-architecture' "$CALLS" || fail "demo adds an architecture to dpkg"
calls_once demo

# Nothing to do: what is installed is not asked for again.
ALL_INSTALLED=1 run bash "$top/scripts/setup"
! grep -q -e '^apt-get' -e '--add-architecture' "$CALLS" || fail "setup with everything installed: $(xargs < "$CALLS")"
# Skipping the set-up, and a part that does not exist.
LKUP_SKIP_SETUP=1 run bash "$top/scripts/demo"
grep -q '^cmake ' "$CALLS" && ! grep -q -e '^apt-get' -e '^dpkg' "$CALLS" ||
  fail "demo with LKUP_SKIP_SETUP=1: $(xargs < "$CALLS")"
run bash "$top/scripts/setup" tool nonesuch
[ "$status" = 2 ] && [ ! -s "$CALLS" ] || fail "setup with an unknown part: exit status $status, $(xargs < "$CALLS")"

[ "$failures" = 0 ] || exit 1
echo "setup parts: ${#parts[@]} parts, the demo's set-up and the skip: ok"
