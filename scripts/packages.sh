# Debian 12 packages, by what needs them.
BUILD_PACKAGES="build-essential cmake pkg-config qtbase5-dev qtbase5-private-dev libevemu-dev libmtdev-dev libbenchmark-dev"
FUZZ_PACKAGES="clang libclang-rt-14-dev"
VM_PACKAGES="qemu-system-x86 busybox-static cpio xz-utils"
