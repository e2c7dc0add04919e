# Cross-compiles for 64-bit Arm Linux (aarch64) on a Debian x86_64 machine, with Debian's
# cross compiler (crossbuild-essential-arm64) and the arm64 development packages installed
# through multiarch (libabsl-dev:arm64, libpython3.11-dev:arm64): scripts/setup-arm64.sh.
# Used by scripts/build-arm64.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Multiarch: the arm64 packages install beside the host's under /usr, in the
# aarch64-linux-gnu subfolders (lib/aarch64-linux-gnu, include/aarch64-linux-gnu and
# lib/aarch64-linux-gnu/cmake for Abseil's CMake package). Naming the architecture makes
# find_package and find_library look there, and only there, for libraries.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs (the compilers, the host's Python that FindPython queries) are the build
# machine's; libraries, headers and CMake packages must be the target's. With /usr as the
# only root, the multiarch folders above keep the x86_64 ones out of the search.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
