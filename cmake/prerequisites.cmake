# Stops the configuration with the Debian package to install when a
# prerequisite is missing.
find_package(OpenSSL 3.0 QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  message(FATAL_ERROR "OpenSSL 3 libcrypto not found: install the Debian package libssl-dev")
endif()

# The static libcrypto beside the shared one (libssl-dev ships both), for the
# programs that link it in (see storage_link_static in options.cmake). Without
# it those programs are linked against the shared library.
get_filename_component(storage_crypto_dir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
find_library(STORAGE_CRYPTO_STATIC_LIBRARY NAMES libcrypto.a HINTS "${storage_crypto_dir}"
             NO_DEFAULT_PATH)
find_package(Threads REQUIRED)
if(STORAGE_CRYPTO_STATIC_LIBRARY AND NOT TARGET storage_crypto_static)
  add_library(storage_crypto_static STATIC IMPORTED)
  set_target_properties(storage_crypto_static PROPERTIES
    IMPORTED_LOCATION "${STORAGE_CRYPTO_STATIC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
endif()

if(STORAGE_TESTS)
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(FATAL_ERROR "GoogleTest not found: install the Debian package libgtest-dev "
                        "(or configure with -DSTORAGE_TESTS=OFF)")
  endif()
  include(GoogleTest)
endif()

if(STORAGE_BENCH)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(FATAL_ERROR "Google Benchmark not found: install the Debian package libbenchmark-dev "
                        "(or configure with -DSTORAGE_BENCH=OFF)")
  endif()
endif()
