# The record manager: LMDB to build against, and its tools to inspect files.
. "$(dirname "$0")/lib.sh"
apt_install liblmdb-dev lmdb-utils
