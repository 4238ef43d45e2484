# Installs the build into PREFIX (emptied first) and checks that every file a user or a
# package relies on is in place: the binary (which runs), the client header, the man page,
# the systemd user units (the service naming the installed binary), the docs and examples.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P check_install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()
include(GNUInstallDirs)
set(expected
  ${CMAKE_INSTALL_BINDIR}/qvole57
  ${CMAKE_INSTALL_INCLUDEDIR}/qvole57/client.hpp
  ${CMAKE_INSTALL_MANDIR}/man1/qvole57.1
  lib/systemd/user/qvole57.service
  lib/systemd/user/qvole57.socket
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/README.md
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/tools.md
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/examples/cpp/post_invoice.cc
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/examples/python/post_invoice.py)
foreach(f ${expected})
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
file(READ ${PREFIX}/lib/systemd/user/qvole57.service unit)
string(FIND "${unit}" "\nExecStart=${PREFIX}/${CMAKE_INSTALL_BINDIR}/qvole57 serve\n" exec_at)
string(FIND "${unit}" "\nRestart=on-failure\n" restart_at)
if(exec_at EQUAL -1 OR restart_at EQUAL -1)
  message(FATAL_ERROR "the service unit does not start an installed qvole57:\n${unit}")
endif()
execute_process(COMMAND ${PREFIX}/${CMAKE_INSTALL_BINDIR}/qvole57 --help
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed qvole57 does not run (--help gave ${rc})")
endif()
file(REMOVE_RECURSE ${PREFIX})
