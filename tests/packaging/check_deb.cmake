# Builds the .deb of the build in BUILD_DIR into OUT (emptied first; the build directory
# is left as it was) and checks that it holds every installed file (installed_files.cmake)
# at its path under /usr, that its service starts /usr/bin/qvole57, and that its control
# names its dependencies.
#   cmake -DBUILD_DIR=... -DOUT=... -P check_deb.cmake
include(${CMAKE_CURRENT_LIST_DIR}/installed_files.cmake)
file(REMOVE_RECURSE ${OUT})
get_filename_component(cmake_bin ${CMAKE_COMMAND} DIRECTORY)
execute_process(COMMAND ${cmake_bin}/cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${OUT}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB deb ${OUT}/*.deb)
if(NOT rc EQUAL 0 OR NOT deb)
  message(FATAL_ERROR "cpack -G DEB failed:\n${out}")
endif()
execute_process(COMMAND dpkg-deb -c ${deb} RESULT_VARIABLE rc OUTPUT_VARIABLE listing)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c ${deb} failed")
endif()
# "-rw-r--r-- root/root 1234 2026-01-01 00:00 ./usr/bin/qvole57" -> "/usr/bin/qvole57"
string(REGEX REPLACE "[^\n]* \\./" "/" listing "\n${listing}")
foreach(f ${QVOLE57_INSTALLED_FILES})
  string(FIND "${listing}" "\n/usr/${f}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the .deb lacks /usr/${f}; it holds:${listing}")
  endif()
endforeach()
# The service starts the packaged binary, not one of the staging directory cpack used.
execute_process(COMMAND sh -c "dpkg-deb --fsys-tarfile \"$1\" | tar -xO ./usr/lib/systemd/user/qvole57.service"
                        sh ${deb} OUTPUT_VARIABLE unit)
string(FIND "${unit}" "\nExecStart=/usr/bin/qvole57 serve\n" exec_at)
if(exec_at EQUAL -1)
  message(FATAL_ERROR "the packaged service does not start /usr/bin/qvole57:\n${unit}")
endif()
execute_process(COMMAND dpkg-deb -f ${deb} Depends OUTPUT_VARIABLE depends)
if(NOT depends MATCHES "libc6")
  message(FATAL_ERROR "the .deb names no shared-library dependencies: '${depends}'")
endif()
file(REMOVE_RECURSE ${OUT})
