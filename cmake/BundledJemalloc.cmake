# The library's own jemalloc: 5.3.0 from the Debian source package (fetched
# by scripts/install-deps), built once per build tree as a static PIC archive
# and linked into libwexil.so with every symbol hidden.
#
# Why not Debian's libjemalloc.so.2: it uses initial-exec TLS (2 632 bytes),
# so it can only be loaded with the program, never later by dlopen (glibc
# keeps about 512 spare bytes of static TLS for late loads). Configured with
# --disable-initial-exec-tls its thread state lives in libwexil's own dynamic
# TLS block instead, and the private prefix keeps it apart from any jemalloc
# or malloc replacement the host process has.
#
# Defines the imported target wexil::jemalloc. The archive and its headers
# live under <build>/_deps/jemalloc; ExternalProject's stamps keep a
# reconfigure, or a change to the library's own flags, from rebuilding it.

include(ExternalProject)

set(WEXIL_JEMALLOC_VERSION 5.3.0)
# The upstream release tarball that Debian ships as the .orig tarball; apt has
# already checked it against the signed archive, the pin keeps a different
# upstream release from slipping in.
set(WEXIL_JEMALLOC_SHA256 2db82d1e7119df3e71b7640219b6dfe84789bc0537983c3b7ac4f7189aecfeaa)
set(WEXIL_JEMALLOC_TARBALL "${PROJECT_SOURCE_DIR}/.deps/jemalloc_${WEXIL_JEMALLOC_VERSION}.orig.tar.bz2"
  CACHE FILEPATH "jemalloc ${WEXIL_JEMALLOC_VERSION} source tarball (scripts/install-deps fetches it)")
if(NOT EXISTS "${WEXIL_JEMALLOC_TARBALL}")
  message(FATAL_ERROR
    "jemalloc ${WEXIL_JEMALLOC_VERSION} source not found at ${WEXIL_JEMALLOC_TARBALL}.\n"
    "Run scripts/install-deps (it fetches the Debian source package), or pass "
    "-DWEXIL_JEMALLOC_TARBALL=<path to jemalloc_${WEXIL_JEMALLOC_VERSION}.orig.tar.bz2>.")
endif()

set(_je_root "${CMAKE_BINARY_DIR}/_deps/jemalloc")
set(_je_build "${_je_root}/build")
set(_je_lib "${_je_build}/lib/libjemalloc_pic.a")
set(_je_include "${_je_build}/include")

# TLS descriptors make each access to the allocator's thread state an indirect
# call that, for a library loaded with the program, returns at once; the
# default dialect calls __tls_get_addr on every allocation. clang 14 does not
# know the option, and nothing depends on it.
include(CheckCCompilerFlag)
check_c_compiler_flag(-mtls-dialect=gnu2 WEXIL_HAVE_TLSDESC)
set(_je_cflags "")
if(WEXIL_HAVE_TLSDESC)
  set(_je_cflags "-mtls-dialect=gnu2")
endif()

# A thread cache's bin is left alone by the collection for 256 KiB allocated
# on the thread after it was filled: a database fills many records of a few
# sizes in a row, and without the delay the collection kept shrinking the
# refill of the very bins in use, so that most allocations went to the arena
# (a quarter of the instructions of setting four fields on a node). Collecting
# less often overall (tcache_gc_incr_bytes) gave the same at 10^5 nodes but
# cost time at 10^6. A host can still override it at run time with
# WEXIL_JE_MALLOC_CONF.
#
# The heap is built with an 8-byte quantum, which adds the size classes 24,
# 40 and 56 (8-byte aligned). The library's ordinary calls (wexil_malloc and
# friends, and everything inside that uses them) round their requests above
# 16 bytes to a multiple of 16, so that they keep the 16-byte alignment and
# the classes of a standard heap; only byte buffers that need no more than
# 8-byte alignment ask for the exact classes (string contents: a 20-byte
# value with its checksum takes 24 bytes instead of 32).
#
# Debian's two patches (hurd.patch, loongarch64 alignment) only concern other
# platforms, and the first one edits configure.ac, which would need autoconf;
# the released configure script is used as it stands. The page and huge-page
# sizes are Debian's amd64 choices, so a build does not depend on the build
# machine's /proc/meminfo.
ExternalProject_Add(wexil_jemalloc_build
  URL "${WEXIL_JEMALLOC_TARBALL}"
  URL_HASH SHA256=${WEXIL_JEMALLOC_SHA256}
  DOWNLOAD_EXTRACT_TIMESTAMP ON
  PREFIX "${_je_root}"
  SOURCE_DIR "${_je_root}/source"
  BINARY_DIR "${_je_build}"
  CONFIGURE_COMMAND ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER} "EXTRA_CFLAGS=${_je_cflags}"
    <SOURCE_DIR>/configure
      --with-jemalloc-prefix=wexil_je_
      --with-private-namespace=wexil_je_internal_
      --without-export
      --disable-initial-exec-tls
      --disable-cxx
      --disable-libdl
      --with-lg-page=12
      --with-lg-hugepage=21
      --with-lg-quantum=3
      --with-malloc-conf=tcache_gc_delay_bytes:262144
  BUILD_COMMAND make -j4 build_lib_static
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${_je_lib}"
  LOG_CONFIGURE ON LOG_BUILD ON LOG_OUTPUT_ON_FAILURE ON)

# The include directory must exist at configure time for the imported target.
file(MAKE_DIRECTORY "${_je_include}")
find_package(Threads REQUIRED)
add_library(wexil::jemalloc STATIC IMPORTED GLOBAL)
set_target_properties(wexil::jemalloc PROPERTIES
  IMPORTED_LOCATION "${_je_lib}"
  INTERFACE_INCLUDE_DIRECTORIES "${_je_include}"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;m")
add_dependencies(wexil::jemalloc wexil_jemalloc_build)
