# Reliability tests and fuzzing: clang with libFuzzer and the sanitizer
# runtimes; strace and gdb help when a fault test fails.
. "$(dirname "$0")/lib.sh"
apt_install clang libclang-rt-dev
