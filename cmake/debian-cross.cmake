# Shared part of the Debian cross toolchains: ORVENA_TRIPLET names the target.
set(CMAKE_C_COMPILER ${ORVENA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVENA_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVENA_TRIPLET})
# Without this pkg-config would hand out the build machine's libusb.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ORVENA_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ORVENA_BINUTILS_PREFIX ${ORVENA_TRIPLET}-)
