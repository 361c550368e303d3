# Stops the configuration with the Debian package to install when a
# prerequisite is missing (./setup.sh installs every one of them).
find_package(OpenSSL 3.0 QUIET COMPONENTS Crypto)
if(NOT OpenSSL_FOUND)
  message(FATAL_ERROR "OpenSSL 3 libcrypto not found: install the Debian package libssl-dev "
                      "(./setup.sh installs what is missing)")
endif()

# libsodium verifies Ed25519 signatures (internal/openpgp/ed25519.cc). Its
# verdicts on malformed keys and signatures are part of the reader's
# behaviour, so there is no fallback to another library: 1.0.18 or later, or
# the configuration stops.
find_path(STORAGE_SODIUM_INCLUDE_DIR sodium.h)
find_library(STORAGE_SODIUM_LIBRARY NAMES sodium)
if(STORAGE_SODIUM_INCLUDE_DIR AND EXISTS "${STORAGE_SODIUM_INCLUDE_DIR}/sodium/version.h")
  file(STRINGS "${STORAGE_SODIUM_INCLUDE_DIR}/sodium/version.h" storage_sodium_version
       REGEX "^#define SODIUM_VERSION_STRING ")
  string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" storage_sodium_version "${storage_sodium_version}")
endif()
if(NOT STORAGE_SODIUM_INCLUDE_DIR OR NOT STORAGE_SODIUM_LIBRARY)
  message(FATAL_ERROR "libsodium not found: install the Debian package libsodium-dev "
                      "(./setup.sh installs what is missing)")
elseif(NOT storage_sodium_version OR storage_sodium_version VERSION_LESS 1.0.18)
  message(FATAL_ERROR "libsodium ${storage_sodium_version} found in ${STORAGE_SODIUM_INCLUDE_DIR}, "
                      "1.0.18 or later needed: install the Debian package libsodium-dev")
endif()
if(NOT TARGET storage_sodium_shared)
  add_library(storage_sodium_shared UNKNOWN IMPORTED)
  set_target_properties(storage_sodium_shared PROPERTIES
    IMPORTED_LOCATION "${STORAGE_SODIUM_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${STORAGE_SODIUM_INCLUDE_DIR}")
endif()

# The static archives beside the shared libraries (libssl-dev and
# libsodium-dev ship both), for the programs that carry them inside (see
# storage_link_static in options.cmake). Without an archive those programs
# are linked against the shared library.
find_package(Threads REQUIRED)
get_filename_component(storage_crypto_dir "${OPENSSL_CRYPTO_LIBRARY}" DIRECTORY)
find_library(STORAGE_CRYPTO_STATIC_LIBRARY NAMES libcrypto.a HINTS "${storage_crypto_dir}"
             NO_DEFAULT_PATH)
if(STORAGE_CRYPTO_STATIC_LIBRARY AND NOT TARGET storage_crypto_static)
  add_library(storage_crypto_static STATIC IMPORTED)
  set_target_properties(storage_crypto_static PROPERTIES
    IMPORTED_LOCATION "${STORAGE_CRYPTO_STATIC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${OPENSSL_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}")
endif()
get_filename_component(storage_sodium_dir "${STORAGE_SODIUM_LIBRARY}" DIRECTORY)
find_library(STORAGE_SODIUM_STATIC_LIBRARY NAMES libsodium.a HINTS "${storage_sodium_dir}"
             NO_DEFAULT_PATH)
if(STORAGE_SODIUM_STATIC_LIBRARY AND NOT TARGET storage_sodium_static)
  add_library(storage_sodium_static STATIC IMPORTED)
  set_target_properties(storage_sodium_static PROPERTIES
    IMPORTED_LOCATION "${STORAGE_SODIUM_STATIC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${STORAGE_SODIUM_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "Threads::Threads")
endif()

# storage_crypto and storage_sodium are what the project's code links: the
# archive for a program that storage_link_static marked, the shared library
# for any other. The choice is made for the program being linked, wherever
# the library comes in along its dependencies, so the archive stands on the
# link line where the shared library would, after every archive that needs
# it.
foreach(library IN ITEMS crypto sodium)
  if(library STREQUAL "crypto")
    set(shared OpenSSL::Crypto)
  else()
    set(shared storage_sodium_shared)
  endif()
  if(NOT TARGET storage_${library})
    add_library(storage_${library} INTERFACE)
    if(TARGET storage_${library}_static)
      target_link_libraries(storage_${library} INTERFACE
        "$<IF:$<BOOL:$<TARGET_PROPERTY:STORAGE_LINK_STATIC>>,storage_${library}_static,${shared}>")
    else()
      target_link_libraries(storage_${library} INTERFACE ${shared})
    endif()
  endif()
endforeach()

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

# The key store's databases: SQLite, embedded, and libpq for PostgreSQL.
find_package(SQLite3 QUIET)
if(NOT SQLite3_FOUND)
  message(FATAL_ERROR "SQLite 3 not found: install the Debian package libsqlite3-dev "
                      "(./setup.sh installs what is missing)")
endif()
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(STORAGE_LIBPQ QUIET IMPORTED_TARGET libpq)
endif()
if(NOT STORAGE_LIBPQ_FOUND)
  message(FATAL_ERROR "libpq not found: install the Debian packages libpq-dev and pkg-config "
                      "(./setup.sh installs what is missing)")
endif()

# Boost.Beast and Asio, header-only, for the key server (keystore serve):
# Boost 1.74 (Debian 12's) or later.
find_path(STORAGE_BOOST_INCLUDE_DIR boost/beast/http.hpp)
if(STORAGE_BOOST_INCLUDE_DIR AND EXISTS "${STORAGE_BOOST_INCLUDE_DIR}/boost/version.hpp")
  file(STRINGS "${STORAGE_BOOST_INCLUDE_DIR}/boost/version.hpp" storage_boost_version
       REGEX "^#define BOOST_VERSION ")
  string(REGEX REPLACE "^#define BOOST_VERSION ([0-9]+).*" "\\1" storage_boost_version
         "${storage_boost_version}")
endif()
if(NOT STORAGE_BOOST_INCLUDE_DIR)
  message(FATAL_ERROR "Boost.Beast not found: install the Debian package libboost-dev "
                      "(./setup.sh installs what is missing)")
elseif(NOT storage_boost_version OR storage_boost_version LESS 107400)
  message(FATAL_ERROR "Boost ${storage_boost_version} found in ${STORAGE_BOOST_INCLUDE_DIR}, "
                      "1.74 or later needed: install the Debian package libboost-dev")
endif()
