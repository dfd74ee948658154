# Cross build for the router: 32-bit ARM, hard float (Debian's armhf).
#
# Uses Debian's multiarch layout: the cross compilers from
# crossbuild-essential-armhf and the ":armhf" development packages, whose
# libraries sit in /usr/lib/arm-linux-gnueabihf and whose pkg-config files
# in /usr/lib/arm-linux-gnueabihf/pkgconfig.  Libraries whose -dev package
# is not multi-arch (only the runtime package installs for armhf) are made
# visible through ARMHF_EXTRA_PREFIX, a directory that scripts/cross-build
# fills with their link names and pkg-config files.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ARMHF_TRIPLET arm-linux-gnueabihf)

set(CMAKE_C_COMPILER ${ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ARMHF_TRIPLET})
# GCC notes every call whose argument passing changed in GCC 7.1 on ARM;
# nothing here links code built by an older compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# Look for libraries, headers and CMake packages in the armhf multiarch
# directories (and the extra prefix), never the build machine's.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu)
if(ARMHF_EXTRA_PREFIX)
  list(APPEND CMAKE_PREFIX_PATH ${ARMHF_EXTRA_PREFIX})
endif()

# pkg-config reads the armhf .pc files, never the build machine's.
set(_pc_dirs /usr/lib/${ARMHF_TRIPLET}/pkgconfig /usr/share/pkgconfig)
if(ARMHF_EXTRA_PREFIX)
  list(PREPEND _pc_dirs ${ARMHF_EXTRA_PREFIX}/lib/pkgconfig)
endif()
list(JOIN _pc_dirs ":" _pc_libdir)
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_libdir}")
set(ENV{PKG_CONFIG_PATH} "")

# Test programs (gtest discovery, ctest) run under user-mode emulation,
# loading the armhf libraries of the multiarch directories (libc6:armhf).
# Not with -L /usr/arm-linux-gnueabihf: that tree gives the cross package's
# loader but, lacking the C library under the path the loader asks for, the
# machine's libc6:armhf, and a loader and C library of two versions crash
# in pthread_create.
find_program(QEMU_ARM_STATIC qemu-arm-static)
if(QEMU_ARM_STATIC)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_ARM_STATIC} -L /)
endif()
