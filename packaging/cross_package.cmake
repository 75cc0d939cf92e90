# Read by CPack in a cross build: dpkg-shlibdeps computes Depends for the
# package's architecture instead of this machine's.
set(ENV{DEB_HOST_ARCH} "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
