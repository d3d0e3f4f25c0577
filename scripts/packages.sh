# Debian 12 packages, by what needs them.
BUILD_PACKAGES="build-essential cmake pkg-config qtbase5-dev qtbase5-private-dev libevemu-dev libmtdev-dev"
# A build for Qt 6 (./run-tests --qt 6) needs these as well.
QT6_BUILD_PACKAGES="qt6-base-dev qt6-base-private-dev"
FUZZ_PACKAGES="clang libclang-rt-14-dev"
# Checks of the Debian packages (packaging/check-packages).
PACKAGING_PACKAGES="lintian"
VM_PACKAGES="qemu-system-x86 busybox-static cpio xz-utils"
# The arm64 cross build and its tests under qemu-user (tests/cross/run-arm64-tests).
ARM64_PACKAGES="crossbuild-essential-arm64 qemu-user qtbase5-dev:arm64 qtbase5-private-dev:arm64 libevemu-dev:arm64"
