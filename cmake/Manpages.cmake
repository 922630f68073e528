# The manual pages. Their sources are scdoc files in docs/man/, named
# <name>.<section>.scd; each is a template for the paths of this build's
# installation (@TALLYRA_CONFIG_FILE@ and the like), expanded with
# configure_file, turned into roff by scdoc and compressed with gzip -9n (no
# name, no time stamp: the same source gives the same bytes) into
# ${CMAKE_BINARY_DIR}/man/<name>.<section>.gz. The target `manpages` builds
# them all and is part of the default build; `cmake --install` puts each into
# ${CMAKE_INSTALL_MANDIR}/man<section>.
#
# GNUInstallDirs comes from the caller (it is included here only when it was
# not). Including this file twice is harmless. scdoc writes the date of
# SOURCE_DATE_EPOCH when the environment of the build sets it, else today's.
include_guard(GLOBAL)

option(TALLYRA_MANPAGES "Build and install the manual pages (scdoc)" ON)
# A fuzzing build installs nothing.
if(NOT TALLYRA_MANPAGES OR TALLYRA_FUZZ)
  return()
endif()

find_program(TALLYRA_SCDOC scdoc)
if(NOT TALLYRA_SCDOC)
  message(FATAL_ERROR "scdoc, which builds the manual pages, was not found: install the Debian "
                      "package scdoc (apt-get install scdoc), or configure with "
                      "-DTALLYRA_MANPAGES=OFF to build without them")
endif()
find_program(TALLYRA_GZIP gzip)
if(NOT TALLYRA_GZIP)
  message(FATAL_ERROR "gzip, which compresses the manual pages, was not found: install the "
                      "Debian package gzip, or configure with -DTALLYRA_MANPAGES=OFF")
endif()
if(NOT DEFINED CMAKE_INSTALL_MANDIR)
  include(GNUInstallDirs)
endif()

get_filename_component(_tallyra_manpage_source_dir "${CMAKE_CURRENT_LIST_DIR}/../docs/man" ABSOLUTE)
set(TALLYRA_MANPAGE_SOURCES
    ferryd.8
    tallyra-write-file-helper.8
    tallyra-notify-post.1
    tallyra-spool-receipt.1
    tallyra-render-escpos.1
    CorvelCloudServices.1
    tallyra.conf.5
    tallyra-receipt-filter.8
    tallyra-receipt-monitor.8
    tallyra-receipt-backend.8
    tallyra-queue.8
    tallyra-register.8
    tallyra-upload-query.8
    tallyra-status.8)

# A function, so that the values the pages show stay its own: every path is
# the one the programs of this build use, with the build's root prefix
# (empty for a release build), as InstallationConstants.h has them.
function(_tallyra_add_manpages)
  foreach(variable TALLYRA_ACCOUNT_FILE TALLYRA_HELPER_SOCKET TALLYRA_SPOOL_DIR TALLYRA_NOTIFY_DIR
                   TALLYRA_CONFIG_FILE TALLYRA_QUERY_SOCKET TALLYRA_STATE_FILE)
    set(${variable} "${TALLYRA_ROOT}${${variable}}")
  endforeach()
  get_filename_component(socket_directory "${TALLYRA_HELPER_SOCKET}" DIRECTORY)
  set(TALLYRA_ACCOUNT_LOCK_FILE "${socket_directory}/com.corvelion.tallyra.account.lock")
  set(TALLYRA_LIBEXECDIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/tallyra")

  set(source_dir ${_tallyra_manpage_source_dir})
  set(output_dir ${CMAKE_BINARY_DIR}/man)
  set(outputs)
  foreach(page IN LISTS TALLYRA_MANPAGE_SOURCES)
    if(NOT page MATCHES "\\.([1-9])$")
      message(FATAL_ERROR "manual page ${page} has no section")
    endif()
    set(section ${CMAKE_MATCH_1})
    set(configured ${output_dir}/${page}.scd)
    set(roff ${output_dir}/${page})
    set(compressed ${output_dir}/${page}.gz)
    # Re-run at configure time whenever the template changes.
    configure_file(${source_dir}/${page}.scd ${configured} @ONLY)
    # Written under a temporary name first: a failed scdoc leaves no
    # half-written page that the next build would take for a finished one.
    add_custom_command(
      OUTPUT ${roff}
      COMMAND ${TALLYRA_SCDOC} < ${configured} > ${roff}.tmp
      COMMAND ${CMAKE_COMMAND} -E rename ${roff}.tmp ${roff}
      DEPENDS ${configured}
      COMMENT "Generating manual page ${page}"
      VERBATIM)
    add_custom_command(
      OUTPUT ${compressed}
      COMMAND ${TALLYRA_GZIP} -9nc ${roff} > ${compressed}.tmp
      COMMAND ${CMAKE_COMMAND} -E rename ${compressed}.tmp ${compressed}
      DEPENDS ${roff}
      COMMENT "Compressing manual page ${page}"
      VERBATIM)
    list(APPEND outputs ${compressed})
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${outputs})
endfunction()
_tallyra_add_manpages()
