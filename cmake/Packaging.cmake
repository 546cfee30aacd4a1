# Installation and the Debian package (CPack). Included last from the root CMakeLists.txt, so
# every program target is known here; a program that is not built in this tree is left out.
include(GNUInstallDirs)

set(TOLVEX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

foreach(program tolvex tolvexctl tolvex-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The menu entry and its icon only make sense with the window program.
if(TARGET tolvex)
  install(FILES ${TOLVEX_PACKAGING_DIR}/tolvex.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${TOLVEX_PACKAGING_DIR}/tolvex.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  foreach(size 48 128)
    install(FILES ${TOLVEX_PACKAGING_DIR}/tolvex-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME tolvex.png)
  endforeach()
endif()

# The server's service unit names the program by its installed path, which is known only when
# installing (cmake --install --prefix, or CPack's /usr), so it is written then.
if(TARGET tolvex-server)
  set(unit_out ${CMAKE_BINARY_DIR}/packaging/tolvex-server.service)
  install(CODE "
    set(TOLVEX_SERVER_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tolvex-server\")
    configure_file(\"${TOLVEX_PACKAGING_DIR}/tolvex-server.service\" \"${unit_out}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE
         FILES \"${unit_out}\")
  ")
endif()

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB tolvex_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${tolvex_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME tolvex)
set(CPACK_PACKAGE_VENDOR norvane)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "Tolvex developers <tolvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Desktop and command-line client of a keyword-promotion service, with a stand-in server")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time by name (DES, compression), so not found among the programs' linked
# libraries.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgcrypt20 (>= ${GCRYPT_VERSION}), zlib1g (>= 1:${ZLIB_VERSION_STRING})")
# Nothing is started or enabled on installation: no maintainer scripts.
include(CPack)
