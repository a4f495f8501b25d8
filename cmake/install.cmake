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
if(TARGET veskar-authd)
  list(APPEND veskar_programs veskar-authd)
endif()
set(veskar_private_libraries veskar framework kry dsutil)

if(TARGET veskar-host)
  set_target_properties(${veskar_programs} PROPERTIES INSTALL_RPATH "$ORIGIN/../${VESKAR_PRIVATE_LIBDIR}")
  set_target_properties(framework kry dsutil PROPERTIES INSTALL_RPATH "$ORIGIN")
  # Every symbol bound at load, as libveskar.so is, so that the relocations can be read-only.
  foreach(target ${veskar_programs} framework kry dsutil)
    target_link_options(${target} PRIVATE "LINKER:-z,now" "LINKER:-z,relro")
  endforeach()
  install(TARGETS ${veskar_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS ${veskar_private_libraries}
          LIBRARY DESTINATION ${VESKAR_PRIVATE_LIBDIR}
          RUNTIME DESTINATION ${VESKAR_PRIVATE_LIBDIR})

  install(FILES README.md packaging/copyright DESTINATION ${VESKAR_DOCDIR})
  install(FILES host/README.md DESTINATION ${VESKAR_DOCDIR} RENAME README.host.md)
  install(FILES docs/commands.md docs/design.md DESTINATION ${VESKAR_DOCDIR})
  install(DIRECTORY docs/deploy DESTINATION ${VESKAR_DOCDIR} FILES_MATCHING PATTERN "*.md")
  install(FILES host/base/default_users.json DESTINATION ${VESKAR_DOCDIR}/examples
          RENAME users.json)
  install(FILES packaging/veskar-serve.service DESTINATION lib/systemd/system)
  if(TARGET veskar-authd)
    install(FILES packaging/veskar-authd.socket packaging/veskar-authd.service
            DESTINATION lib/systemd/system)
    install(FILES packaging/veskar.sysusers DESTINATION lib/sysusers.d RENAME veskar.conf)
  endif()

  # The manual pages are written by hand in docs/man (a test keeps their options in step with
  # --help); the package carries them, and its changelog, compressed as Debian wants.
  set(veskar_man_pages veskar-host.1 veskar-directory.5)
  foreach(program veskar-ntlm-auth veskar-authd)
    if(TARGET ${program})
      file(GLOB page RELATIVE ${PROJECT_SOURCE_DIR}/docs/man ${PROJECT_SOURCE_DIR}/docs/man/${program}.?)
      list(APPEND veskar_man_pages ${page})
    endif()
  endforeach()
  set(veskar_compressed)
  foreach(file ${veskar_man_pages} changelog)
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${file})
    if(file STREQUAL "changelog")
      set(source ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
    endif()
    set(compressed ${CMAKE_BINARY_DIR}/compressed/${file}.gz)
    add_custom_command(OUTPUT ${compressed}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/compressed
                       COMMAND sh -c "gzip -9n < '${source}' > '${compressed}'"
                       DEPENDS ${source} VERBATIM)
    list(APPEND veskar_compressed ${compressed})
    if(file STREQUAL "changelog")
      install(FILES ${compressed} DESTINATION ${VESKAR_DOCDIR})
    else()
      string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${file})
      install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    endif()
  endforeach()
  add_custom_target(compressed_docs ALL DEPENDS ${veskar_compressed})
  install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          RENAME veskar)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veskar)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# A placeholder address until the project has a list of its own.
set(CPACK_PACKAGE_CONTACT "Veskar Maintainers <veskar-maintainers@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NTLM logins for HTTP, Squid, Dovecot and FreeRADIUS")
set(CPACK_PACKAGE_DESCRIPTION
    "libveskar.so verifies NTLM logins (LM, NTLMv1, NTLM2 session, NTLMv2
and LMv2) against a user directory, without a domain controller.
veskar-host runs logins through it and serves NTLM and Negotiate over
HTTP; veskar-ntlm-auth is an ntlm_auth-compatible helper for Squid,
Dovecot and FreeRADIUS.")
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
# The binaries ship stripped; their debug symbols go to veskar-dbgsym (a .ddeb beside the .deb).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The package's own maintainer scripts (no ldconfig: the libraries are private to it).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# postinst makes the veskar group with groupadd.
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
include(CPack)
