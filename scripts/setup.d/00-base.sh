# The native build: compiler, CMake, LMDB, tests and benchmarks.
. "$(dirname "$0")/lib.sh"
apt_install build-essential cmake pkg-config git ca-certificates \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  liblmdb-dev lmdb-utils libcli11-dev libsqlite3-dev clang libclang-rt-dev
