# Installs the build into PREFIX (emptied first) and checks that every file a user or a
# package relies on is in place (installed_files.cmake): the binary runs, the service
# names the installed binary, and the installed examples run from where they are installed
# against a server of the installed binary: the Python one on the installed module (found
# from the example's place, as under a prefix Python does not search), the C++ one compiled
# against the installed header only, the shell script by the installed shell.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P check_install.cmake
get_filename_component(SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../.. ABSOLUTE)
include(${CMAKE_CURRENT_LIST_DIR}/installed_files.cmake)

# A value of the build's CMakeCache.txt; "" when it is not set.
function(build_cache_value name out)
  file(STRINGS ${BUILD_DIR}/CMakeCache.txt line REGEX "^${name}:[A-Z]+=")
  string(REGEX REPLACE "^[^=]*=" "" value "${line}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()
build_cache_value(QVOLE57_PYTHON_DIR python_dir)
list(TRANSFORM QVOLE57_INSTALLED_FILES REPLACE "^lib/python3/dist-packages/" "${python_dir}/")
foreach(f ${QVOLE57_INSTALLED_FILES})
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

set(examples ${PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/doc/qvole57/examples)
build_cache_value(CMAKE_CXX_COMPILER cxx)
build_cache_value(CMAKE_CXX_COMPILER_LAUNCHER launcher)
execute_process(COMMAND ${launcher} ${cxx} -std=c++17 -O0 -I ${PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}
                        ${examples}/cpp/post_invoice.cc -o ${PREFIX}/post_invoice
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed C++ example does not build on the installed header:\n${out}")
endif()
execute_process(COMMAND ${SOURCE_DIR}/tests/examples/run_examples.sh
                        ${PREFIX}/${CMAKE_INSTALL_BINDIR}/qvole57 ${PREFIX}/post_invoice
                        ${SOURCE_DIR} ${examples}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed examples do not run from their installed paths:\n${out}")
endif()
file(REMOVE_RECURSE ${PREFIX})
