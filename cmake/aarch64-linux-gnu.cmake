# Cross build for 64-bit Arm boards with Debian's multiarch packages (see README, "arm64"):
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The compiler comes from crossbuild-essential-arm64, Qt and the test libraries from their
# :arm64 packages under /usr/lib/aarch64-linux-gnu; Qt's code generators (moc) are the host's.
# Tests run through qemu-user, which needs no binfmt registration.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")

# Run with the loader of the multiarch C library (libc6:arm64, in /lib), which is the one the
# arm64 Qt libraries pair with. The cross toolchain's own copy under /usr/aarch64-linux-gnu is
# of another build: its loader with the multiarch libc.so.6 hangs the tests at their first
# thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
