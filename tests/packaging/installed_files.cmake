# The files an installation holds, relative to its prefix (/usr in the .deb): what a user
# or a package relies on. Included by check_install.cmake and check_deb.cmake.
include(GNUInstallDirs)
set(QVOLE57_INSTALLED_FILES
  ${CMAKE_INSTALL_BINDIR}/qvole57
  ${CMAKE_INSTALL_INCLUDEDIR}/qvole57/client.hpp
  lib/python3/dist-packages/qvole57/__init__.py
  ${CMAKE_INSTALL_MANDIR}/man1/qvole57.1
  ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions/qvole57
  lib/systemd/user/qvole57.service
  lib/systemd/user/qvole57.socket
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/copyright
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/README.md
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/tools.md
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/import.md
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/examples/import.csv
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/examples/cpp/post_invoice.cc
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/examples/python/post_invoice.py
  ${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/examples/shell/post_invoice.qvs)
