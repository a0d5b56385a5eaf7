# clang, libFuzzer and the sanitizer runtimes: fuzzing and sanitizers.
packages clang libclang-rt-dev
