# cmake --install into a prefix of its own, then the installed commands run:
# keystore and keyconv under their names, the test command under a name of
# the project's (a program named test is hidden by the shell's builtin), the
# manual pages where man finds them, read without a warning by groff, and
# the key server's unit for systemd.
# Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -P install_test.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${status}")
endif()

foreach(file bin/keystore bin/keyconv bin/keyserver-test share/man/man1/keystore.1
             share/man/man1/keyconv.1 lib/systemd/system/keystore.service)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(EXISTS ${PREFIX}/bin/test)
  message(FATAL_ERROR "the test command is installed as bin/test")
endif()

foreach(command keystore keyconv)
  execute_process(COMMAND ${PREFIX}/bin/${command} --version OUTPUT_VARIABLE out
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "${command} ${VERSION}\n")
    message(FATAL_ERROR "${command} --version: ${status}: ${out}")
  endif()
endforeach()

file(READ ${PREFIX}/lib/systemd/system/keystore.service unit)
foreach(line "ExecStart=${PREFIX}/bin/keystore --log-format=json serve" "DynamicUser=yes"
             "StateDirectory=keystore" "ProtectSystem=strict" "NoNewPrivileges=yes"
             "PrivateTmp=yes" "Restart=on-failure")
  string(FIND "${unit}" "${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "keystore.service lacks ${line}")
  endif()
endforeach()

find_program(GROFF groff)
foreach(page keystore keyconv)
  set(path ${PREFIX}/share/man/man1/${page}.1)
  if(GROFF)
    execute_process(COMMAND ${GROFF} -man -Tutf8 -ww -z ${path} ERROR_VARIABLE warnings
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
      message(FATAL_ERROR "${page}.1: ${status}: ${warnings}")
    endif()
  endif()
  # Without groff, at least the page's head is whole.
  file(READ ${path} text)
  string(TOUPPER ${page} title)
  if(NOT text MATCHES "^\\.TH ${title} 1" OR NOT text MATCHES "\n\\.SH SYNOPSIS\n")
    message(FATAL_ERROR "${page}.1 has no .TH or SYNOPSIS")
  endif()
endforeach()
