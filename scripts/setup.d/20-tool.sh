# The lkup command-line tool: its argument parser (glibc's iconv, which it
# also uses, comes with libc6).
. "$(dirname "$0")/lib.sh"
apt_install libcli11-dev
