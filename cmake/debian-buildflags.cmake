# Debian's build flags, as dpkg-buildflags gives them to Debian's own packages
# with every hardening feature on: stack protector, fortified C library calls
# (CPPFLAGS), format checks, full RELRO with immediate binding, and whatever
# else the release's dpkg adds (stack clash and control-flow protection on
# Debian 13). For the target's architecture when cross-building.
#
# The build type keeps its own optimisation level and debug information, so
# Debian's -O2 and -g are left out. Sanitizer builds and Debug builds go
# without: fortified calls need optimisation, and they get in the way of the
# sanitizers' own checks.
option(CORVALIS_DEBIAN_BUILDFLAGS "Build with Debian's hardening flags (dpkg-buildflags)" ON)

set(CORVALIS_BUILT_AS_DEBIAN OFF)  # whether this build makes the package as Debian would (its tests check that)
if(CORVALIS_DEBIAN_BUILDFLAGS AND CORVALIS_SANITIZER STREQUAL "" AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(CORVALIS_BUILT_AS_DEBIAN ON)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags is missing: install dpkg-dev (scripts/setup), or configure with -DCORVALIS_DEBIAN_BUILDFLAGS=OFF")
  endif()
  set(debian_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
    execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
      OUTPUT_VARIABLE debian_host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(debian_host_arch)
      list(APPEND debian_env DEB_HOST_ARCH=${debian_host_arch})
    endif()
  endif()
  foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    # From the source folder, so the file prefix map makes paths relative to it.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${debian_env} ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g|O.*)$")
    list(JOIN flags " " debian_${kind})
  endforeach()
  string(APPEND CMAKE_C_FLAGS " ${debian_CPPFLAGS} ${debian_CFLAGS}")
  string(APPEND CMAKE_CXX_FLAGS " ${debian_CPPFLAGS} ${debian_CXXFLAGS}")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS " ${debian_LDFLAGS}")
  endforeach()
  message(STATUS "Debian build flags: ${debian_CPPFLAGS} ${debian_CXXFLAGS} ${debian_LDFLAGS}")
endif()
