# Compiler settings shared by every target of the project.
add_library(project_options INTERFACE)
target_compile_options(project_options INTERFACE -Wall -Wextra -Wpedantic)
if(STORAGE_WERROR)
  target_compile_options(project_options INTERFACE -Werror)
endif()
target_include_directories(project_options INTERFACE ${PROJECT_SOURCE_DIR})

if(STORAGE_SANITIZE)
  target_compile_options(project_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(project_options INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12's flow analysis misfires under the sanitizers' instrumentation
    # (std::optional, std::function in <regex>); clang keeps the check.
    target_compile_options(project_options INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

if(STORAGE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "STORAGE_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  # The library is instrumented for coverage; each fuzz target adds the driver.
  # Every other program links the coverage run-time without libFuzzer's main.
  target_compile_options(project_options INTERFACE -fsanitize=fuzzer-no-link)
  target_link_options(project_options INTERFACE -fsanitize=fuzzer-no-link)
endif()

option(STORAGE_STATIC_LINK "Link libcrypto, libsodium and libstdc++ statically into the commands" ON)

# storage_link_static links libcrypto, libsodium and the C++ run-time
# (libstdc++, libgcc) into `target` statically, when STORAGE_STATIC_LINK is
# on. For a short-lived command this pays: the dynamic loader no longer
# relocates and binds those libraries at every start, which costs the test
# command nearly half as much again as the rest of its run. Sanitizer and
# fuzzing builds keep the shared libraries, whose run-time the sanitizers
# expect; so does a system without libcrypto.a or libsodium.a, for that
# library alone.
# Libraries linked into `target` may still name the shared libraries: with
# --as-needed they are left out, since the static ones come first on the
# command line and define every symbol. Call it after linking the project's
# libraries (an archive only serves those before it) and before linking
# OpenSSL::Crypto directly.
function(storage_link_static target)
  if(NOT STORAGE_STATIC_LINK OR STORAGE_SANITIZE OR STORAGE_FUZZ)
    return()
  endif()
  foreach(library IN ITEMS crypto sodium)
    if(TARGET storage_${library}_static)
      target_link_libraries(${target} PRIVATE storage_${library}_static)
    else()
      message(STATUS "${target}: lib${library}.a not found, linking the shared lib${library}")
    endif()
  endforeach()
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--as-needed)
endfunction()
