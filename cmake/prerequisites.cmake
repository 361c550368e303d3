# Stops the configuration with the Debian package to install when a
# prerequisite is missing.
find_package(OpenSSL 3.0 QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  message(FATAL_ERROR "OpenSSL 3 libcrypto not found: install the Debian package libssl-dev")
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
