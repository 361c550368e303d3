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

if(STORAGE_TSAN)
  if(STORAGE_SANITIZE)
    message(FATAL_ERROR "STORAGE_TSAN and STORAGE_SANITIZE exclude each other: build them apart")
  endif()
  target_compile_options(project_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(project_options INTERFACE -fsanitize=thread)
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
# library alone. It marks the target, and storage_crypto and storage_sodium
# (see prerequisites.cmake) then give it their archives, wherever they come
# in along its dependencies; a library that links OpenSSL::Crypto itself
# still brings the shared one.
function(storage_link_static target)
  if(NOT STORAGE_STATIC_LINK OR STORAGE_SANITIZE OR STORAGE_TSAN OR STORAGE_FUZZ)
    return()
  endif()
  foreach(library IN ITEMS crypto sodium)
    if(NOT TARGET storage_${library}_static)
      message(STATUS "${target}: lib${library}.a not found, linking the shared lib${library}")
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES STORAGE_LINK_STATIC ON)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()

# storage_link_fixed_address links `target`, a program that storage_link_static
# links, as a position-dependent executable. Only for a program that reads
# nothing from outside, as the test command: with no input to attack it, a
# load address chosen at random guards nothing, while a position-independent
# image has the loader write every pointer of libcrypto's method tables, some
# 17 thousand, at each start (a sixth of the test command's run). A program
# that reads untrusted input, such as keyconv, keeps its random address.
function(storage_link_fixed_address target)
  if(NOT STORAGE_STATIC_LINK OR STORAGE_SANITIZE OR STORAGE_TSAN OR STORAGE_FUZZ)
    return()
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()
