# The compiler and CMake: every build needs them.
packages build-essential cmake
