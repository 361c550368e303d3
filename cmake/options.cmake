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
  target_compile_options(project_options INTERFACE -fsanitize=fuzzer-no-link)
endif()
