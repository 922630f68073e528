# Installation and the Debian package.
#
# `cmake --install` puts the programs, the systemd units generated from
# packaging/systemd/*.in, the desktop entry, the manual pages and the
# documentation in their places; `make package` (cpack) wraps the release
# build's installation into tallyra_<version>_<arch>.deb with the maintainer
# scripts of packaging/debian. A sandbox build installs nothing: its paths are
# not a real installation's.
if(TALLYRA_FUZZ)
  return()
endif()

# The package's documentation directory is named after the package.
set(CMAKE_INSTALL_DOCDIR "share/doc/tallyra")
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/Manpages.cmake)

set(TALLYRA_LIBEXECDIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/tallyra")
set(TALLYRA_FULL_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}")

install(TARGETS ferryd tallyra-write-file-helper tallyra-upload-query
        RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tallyra)
# Switching the receipt producer on and off is for printer administrators,
# beside lpadmin. tallyra-status only reads, as lpstat does: it is on every
# user's PATH (it says itself who may use it).
install(TARGETS tallyra-queue RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
# Registering a queue without the window, for the same administrators.
install(TARGETS tallyra-register RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS CorvelCloudServices tallyra-notify-post tallyra-spool-receipt tallyra-render-escpos
                tallyra-status RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/CorvelCloudServices.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tallyra.conf.example DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(TALLYRA_SANDBOX OR NOT TALLYRA_ROOT STREQUAL "")
  return()
endif()

# The receipt producer goes where the print spooler looks for filters (the
# spooler runs only root-owned programs there).
install(TARGETS tallyra-receipt-filter RUNTIME DESTINATION ${TALLYRA_CUPS_SERVERBIN}/filter)
# The raw receipt capture: the port monitor (0755, run as the spooler's user)
# and the backend wrapper of URI scheme "tallyra" (0700, so that the spooler
# runs it as root and it can run root backends).
install(TARGETS tallyra-receipt-monitor RUNTIME DESTINATION ${TALLYRA_CUPS_SERVERBIN}/monitor)
install(PROGRAMS $<TARGET_FILE:tallyra-receipt-backend> DESTINATION ${TALLYRA_CUPS_SERVERBIN}/backend
        RENAME tallyra PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# Installed as a program, not a target (it is renamed): stripped here as the
# targets are, when the installation strips (the package's).
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}${TALLYRA_CUPS_SERVERBIN}/backend/tallyra\"
                    RESULT_VARIABLE tallyra_strip_result)
    if(NOT tallyra_strip_result EQUAL 0)
      message(FATAL_ERROR \"cannot strip ${TALLYRA_CUPS_SERVERBIN}/backend/tallyra\")
    endif()
  endif()")

# --- systemd units ----------------------------------------------------------
# The units name the directories systemd makes for the programs relative to
# /var/lib and /run, so the paths must lie there.
function(_tallyra_relative_to prefix path what out)
  string(LENGTH "${prefix}" length)
  string(SUBSTRING "${path}" 0 ${length} head)
  if(NOT head STREQUAL prefix)
    message(FATAL_ERROR "${what} ${path} must lie under ${prefix} for the systemd units")
  endif()
  string(SUBSTRING "${path}" ${length} -1 rest)
  set(${out} "${rest}" PARENT_SCOPE)
endfunction()
get_filename_component(TALLYRA_ACCOUNT_DIRECTORY "${TALLYRA_ACCOUNT_FILE}" DIRECTORY)
_tallyra_relative_to("/var/lib/" "${TALLYRA_ACCOUNT_DIRECTORY}" "TALLYRA_ACCOUNT_FILE's directory"
                     TALLYRA_STATE_DIRECTORY)
_tallyra_relative_to("/run/" "${TALLYRA_NOTIFY_DIR}" "TALLYRA_NOTIFY_DIR" TALLYRA_NOTIFY_RUNTIME_DIRECTORY)
get_filename_component(TALLYRA_STATE_FILE_DIRECTORY "${TALLYRA_STATE_FILE}" DIRECTORY)
_tallyra_relative_to("/run/" "${TALLYRA_STATE_FILE_DIRECTORY}" "TALLYRA_STATE_FILE's directory"
                     TALLYRA_FERRYD_RUNTIME_DIRECTORY)
string(REGEX REPLACE "/+$" "" TALLYRA_SPOOL_PATH "${TALLYRA_SPOOL_DIR}")
# The account lock file, beside the helper's socket (src/registration/AccountLock.h);
# the helper's unit may write it (tmpfiles.d makes it, below).
get_filename_component(TALLYRA_HELPER_SOCKET_DIRECTORY "${TALLYRA_HELPER_SOCKET}" DIRECTORY)
set(TALLYRA_ACCOUNT_LOCK_FILE "${TALLYRA_HELPER_SOCKET_DIRECTORY}/com.corvelion.tallyra.account.lock")

pkg_get_variable(TALLYRA_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
if(NOT TALLYRA_SYSTEMD_UNIT_DIR)
  set(TALLYRA_SYSTEMD_UNIT_DIR "/lib/systemd/system")
endif()

set(TALLYRA_UNITS
    ferryd.service
    tallyra-write-file-helper.service
    tallyra-write-file-helper.socket
    tallyra-upload-retry.service
    tallyra-upload-retry.timer
    tallyra-upload-query.service
    tallyra-upload-query.socket)
# What the maintainer scripts enable and start, and stop on removal.
set(TALLYRA_ENABLED_UNITS
    "tallyra-write-file-helper.socket tallyra-upload-query.socket ferryd.service tallyra-upload-retry.timer")
set(TALLYRA_STOPPED_UNITS
    "tallyra-upload-retry.timer tallyra-upload-retry.service ferryd.service tallyra-write-file-helper.service tallyra-write-file-helper.socket tallyra-upload-query.service tallyra-upload-query.socket")
foreach(unit IN LISTS TALLYRA_UNITS)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/${unit}.in ${CMAKE_BINARY_DIR}/systemd/${unit} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/${unit} DESTINATION ${TALLYRA_SYSTEMD_UNIT_DIR})
endforeach()

# The receipt spool, root:lp 1770: the print filter (the spooler's user)
# writes receipts into it, only root (ferryd) removes them. tmpfiles.d makes
# it at boot and the postinst at installation.
configure_file(${CMAKE_SOURCE_DIR}/packaging/tmpfiles/tallyra.conf.in ${CMAKE_BINARY_DIR}/tmpfiles/tallyra.conf @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tmpfiles/tallyra.conf DESTINATION ${CMAKE_INSTALL_PREFIX}/lib/tmpfiles.d)

# --- documentation a Debian package carries ---------------------------------
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
  VERBATIM)
add_custom_target(package-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- the .deb -----------------------------------------------------------------
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${CMAKE_BINARY_DIR}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                                  WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallyra)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tallyra developers <tallyra@corvelion.example>")
set(CPACK_PACKAGE_VENDOR "Corvelion")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "connects receipt printers to the Corvel Cloud Services")
set(CPACK_PACKAGE_DESCRIPTION
    "The setup application CorvelCloudServices registers a printer queue of a
supported receipt printer with a retailer's cloud account and changes its
cloud settings. The daemon ferryd uploads every receipt spool file to the
cloud service and deletes each file the service accepted. A privileged
helper saves the shared account file for the printer administrators.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# groupadd (passwd) is used by the maintainer scripts; deb-systemd-helper
# (init-system-helpers) is essential. Every library the programs use is
# linked, so dpkg-shlibdeps names the rest (libcurl4 and libcups2 among them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
# The producer is a filter of the print spooler's; its rasteriser comes with
# cups-filters. Debian's cups brings the usb, socket and lpd backends that
# real receipt printers are reached through, and the driver listing (lpinfo
# -m); cups-daemon alone has neither.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, cups-daemon, cups-filters")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/debian/postinst ${CMAKE_BINARY_DIR}/debian/prerm ${CMAKE_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
