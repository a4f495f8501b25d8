# Installation and the Debian package. The method and the platform's stand-ins go to a private
# library folder; the programs find them there through an $ORIGIN-relative RUNPATH, so an unpacked
# tree works from any prefix.
include(GNUInstallDirs)

set(VESKAR_PRIVATE_LIBDIR lib/veskar)
set(VESKAR_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/veskar)

set(veskar_programs veskar-host)
if(TARGET veskar-ntlm-auth)
  list(APPEND veskar_programs veskar-ntlm-auth)
endif()
set(veskar_private_libraries veskar framework kry dsutil)

if(TARGET veskar-host)
  set_target_properties(${veskar_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../${VESKAR_PRIVATE_LIBDIR}")
  set_target_properties(framework kry dsutil PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${veskar_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS ${veskar_private_libraries}
          LIBRARY DESTINATION ${VESKAR_PRIVATE_LIBDIR}
          RUNTIME DESTINATION ${VESKAR_PRIVATE_LIBDIR})

  install(FILES README.md packaging/copyright DESTINATION ${VESKAR_DOCDIR})
  install(FILES host/README.md DESTINATION ${VESKAR_DOCDIR} RENAME README.host.md)
  install(FILES docs/commands.md docs/design.md DESTINATION ${VESKAR_DOCDIR})
  install(FILES host/base/default_users.json DESTINATION ${VESKAR_DOCDIR}/examples
          RENAME users.json)
  install(FILES packaging/veskar-serve.service DESTINATION lib/systemd/system)

  # Manual pages from each program's --help, so that the pages and the programs cannot drift.
  find_program(HELP2MAN help2man)
  if(HELP2MAN)
    set(veskar_man_pages)
    foreach(program ${veskar_programs})
      set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
      set(include_file ${PROJECT_SOURCE_DIR}/packaging/${program}.h2m)
      # veskar-host lists every subcommand's options under --help-all.
      set(help_option --help)
      if(program STREQUAL "veskar-host")
        set(help_option --help-all)
      endif()
      set(include_args)
      set(include_depends)
      if(EXISTS ${include_file})
        set(include_args --include=${include_file})
        set(include_depends ${include_file})
      endif()
      add_custom_command(
        OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 --help-option=${help_option}
                --version-string=${PROJECT_VERSION} ${include_args}
                --output=${page} $<TARGET_FILE:${program}>
        DEPENDS ${program} ${include_depends}
        COMMENT "Manual page for ${program}")
      list(APPEND veskar_man_pages ${page})
    endforeach()
    add_custom_target(man_pages ALL DEPENDS ${veskar_man_pages})
    install(FILES ${veskar_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    message(STATUS "help2man not found: no manual pages")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veskar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "veskar developers <veskar@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "NTLM login method with its platform stand-ins, an NTLM HTTP server and an ntlm_auth helper")
set(CPACK_PACKAGE_DESCRIPTION
    "libveskar.so verifies NTLM logins (LM, NTLMv1, NTLM2 session, NTLMv2, LMv2) against a user
directory without a domain controller. veskar-host runs logins through it and serves NTLM and
Negotiate over HTTP; veskar-ntlm-auth is an ntlm_auth-compatible helper for Squid, Dovecot and
FreeRADIUS.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the private libraries in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/platform/framework
    ${CMAKE_BINARY_DIR}/platform/kry ${CMAKE_BINARY_DIR}/platform/dsutil)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)
include(CPack)
