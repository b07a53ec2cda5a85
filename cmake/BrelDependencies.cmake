# System libraries (Debian packages, installed by scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(mimalloc REQUIRED)

# Standalone Asio, its non-template part compiled once (ASIO_SEPARATE_COMPILATION) rather
# than in every unit that includes it.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
# A standard header first, as everywhere else: Asio's feature checks (aligned allocation)
# read the library's configuration macros, and every unit must see the same answers.
file(WRITE ${CMAKE_BINARY_DIR}/asio_impl.cpp "#include <cstddef>\n#include <asio/impl/src.hpp>\n")
add_library(brel_asio STATIC ${CMAKE_BINARY_DIR}/asio_impl.cpp)
set_target_properties(brel_asio PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(brel_asio SYSTEM PUBLIC ${ASIO_INCLUDE_DIR})
target_compile_definitions(brel_asio PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_SEPARATE_COMPILATION)
target_link_libraries(brel_asio PUBLIC Threads::Threads)

# BLAKE3: the official C implementation as Debian ships it, with its x86-64
# assembly kernels and run-time dispatch.
file(GLOB BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_DIRS)
list(POP_BACK BLAKE3_DIRS BLAKE3_DIR)
if(NOT BLAKE3_DIR OR NOT EXISTS ${BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
add_library(brel_blake3 STATIC
  ${BLAKE3_DIR}/blake3.c
  ${BLAKE3_DIR}/blake3_dispatch.c
  ${BLAKE3_DIR}/blake3_portable.c
  ${BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(brel_blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
# Third-party code: keep its warnings out of ours and its code fast even in debug builds.
set_target_properties(brel_blake3 PROPERTIES COMPILE_OPTIONS "-w;-O3")
