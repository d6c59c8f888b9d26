# Cross-builds for 64-bit ARM Linux with Debian's cross compilers (gcc-aarch64-linux-gnu, g++-aarch64-linux-gnu)
# against the :arm64 libraries that multiarch installs under /usr/lib/aarch64-linux-gnu.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# The programs run under qemu-user with the multiarch loader and libc (libc6:arm64, in /). The cross
# toolchain's own loader (/usr/aarch64-linux-gnu) beside the multiarch libc of another release hangs any
# program that starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/)
