# Debian packages: `ferrowline` (the agent) and `ferrowline-server`, one component each, written
# to build/packages by `cmake --build build --target package` (or `make package`).
#
# The agent keeps its build-tree bundle layout under /usr/lib/ferrowline (bin/ferrowline,
# Resources/Info.json, Resources/Binaries/dlp_engine): the program finds its parts from
# /proc/self/exe, which /usr/bin/ferrowline (a symlink) resolves into the bundle.
if(NOT TARGET ferrowline OR NOT TARGET ferrowline-server OR NOT TARGET ferrowline-scan OR NOT TARGET dlp_engine
   OR NOT TARGET ferrowline-hook OR NOT TARGET ferrowline-native-host)
  return()
endif()

# Debian's hardening for what ships: a read-only GOT once loaded (relro with immediate binding).
foreach(target ferrowline ferrowline-hook ferrowline-native-host dlp_engine ferrowline-scan ferrowline-server)
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endforeach()

set(FL_PKG_SRC ${CMAKE_SOURCE_DIR}/packaging)
set(FL_PKG_GEN ${CMAKE_BINARY_DIR}/packaging)
set(FL_LIBDIR lib/ferrowline)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(FL_FILE_PERMS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Manual pages and changelogs carry the version and are compressed as Debian wants (-9n).
find_program(FL_GZIP gzip REQUIRED)
function(fl_gzip_configured source output)
  cmake_parse_arguments(A "" "" "VARS" ${ARGN})
  configure_file(${source} ${output} @ONLY)
  execute_process(COMMAND ${FL_GZIP} -9nf ${output} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${output} failed")
  endif()
endfunction()
set(VERSION ${PROJECT_VERSION})
foreach(page ferrowline ferrowline-scan ferrowline-server)
  fl_gzip_configured(${FL_PKG_SRC}/man/${page}.1 ${FL_PKG_GEN}/man/${page}.1)
endforeach()
foreach(PACKAGE ferrowline ferrowline-server)
  fl_gzip_configured(${FL_PKG_SRC}/changelog ${FL_PKG_GEN}/${PACKAGE}/changelog)
endforeach()

# --- agent -------------------------------------------------------------------------------------
install(TARGETS ferrowline RUNTIME DESTINATION ${FL_LIBDIR}/bin COMPONENT agent)
install(TARGETS dlp_engine RUNTIME DESTINATION ${FL_LIBDIR}/Resources/Binaries COMPONENT agent)
# The compiled pattern database, found by the engine and by ferrowline-scan from their own places.
install(FILES ${FL_BUNDLE_DIR}/Resources/patterns.db DESTINATION ${FL_LIBDIR}/Resources COMPONENT agent)
# The shell integration: the hook's client, the lines a shell sources (written by the client with
# its installed path) and the policy-gated files that source them (off unless the policy says so).
install(TARGETS ferrowline-hook RUNTIME DESTINATION ${FL_LIBDIR}/bin COMPONENT agent)
foreach(shell bash zsh)
  install(CODE "execute_process(COMMAND \"$<TARGET_FILE:ferrowline-hook>\" init ${shell} /usr/${FL_LIBDIR}/bin/ferrowline-hook
                                OUTPUT_FILE \"${FL_PKG_GEN}/shell-hook.${shell}\" COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT agent)
  install(FILES ${FL_PKG_GEN}/shell-hook.${shell} DESTINATION share/ferrowline PERMISSIONS ${FL_FILE_PERMS}
          COMPONENT agent)
endforeach()
install(FILES ${FL_PKG_SRC}/agent/ferrowline-shell-hook.sh DESTINATION /etc/profile.d
        PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
install(FILES ${FL_PKG_SRC}/agent/ferrowline-shell-hook.zsh DESTINATION /etc/zsh
        PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
# The browser extension: its native-messaging host, the host's manifests where Chromium, Google
# Chrome and Firefox look for them system-wide, and the unpacked extension.
install(TARGETS ferrowline-native-host RUNTIME DESTINATION ${FL_LIBDIR}/bin COMPONENT agent)
fl_native_host_manifests(${FL_PKG_GEN}/native-messaging /usr/${FL_LIBDIR}/bin/ferrowline-native-host)
foreach(folder /etc/chromium/native-messaging-hosts /etc/opt/chrome/native-messaging-hosts)
  install(FILES ${FL_PKG_GEN}/native-messaging/chromium/com.ferrowline.native_host.json DESTINATION ${folder}
          PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
endforeach()
install(FILES ${FL_PKG_GEN}/native-messaging/firefox/com.ferrowline.native_host.json
        DESTINATION lib/mozilla/native-messaging-hosts PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
install(FILES ${CMAKE_SOURCE_DIR}/extension/manifest.json ${CMAKE_SOURCE_DIR}/extension/background.js
              ${CMAKE_SOURCE_DIR}/extension/content.js ${CMAKE_SOURCE_DIR}/extension/guard.js
              ${FL_EXTENSION_XPI}
        DESTINATION share/ferrowline/browser-extension PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
install(FILES ${FL_BUNDLE_DIR}/Resources/Info.json DESTINATION ${FL_LIBDIR}/Resources
        PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
install(TARGETS ferrowline-scan RUNTIME DESTINATION bin COMPONENT agent)
file(MAKE_DIRECTORY ${FL_PKG_GEN}/links)
file(CREATE_LINK ../lib/ferrowline/bin/ferrowline ${FL_PKG_GEN}/links/ferrowline SYMBOLIC)
install(FILES ${FL_PKG_GEN}/links/ferrowline DESTINATION bin COMPONENT agent)
install(FILES ${FL_PKG_SRC}/agent/ferrowline.desktop DESTINATION share/applications
        PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
install(FILES ${FL_PKG_SRC}/agent/ferrowline-autostart.desktop DESTINATION /etc/xdg/autostart
        RENAME ferrowline.desktop PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
install(FILES ${FL_PKG_SRC}/agent/config.json DESTINATION /etc/xdg/Ferrowline
        PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
install(FILES ${FL_PKG_SRC}/agent/ferrowline.svg DESTINATION share/icons/hicolor/scalable/apps
        PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
install(FILES ${FL_PKG_GEN}/man/ferrowline.1.gz ${FL_PKG_GEN}/man/ferrowline-scan.1.gz
        DESTINATION share/man/man1 PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)
install(FILES ${FL_PKG_SRC}/copyright ${FL_PKG_GEN}/ferrowline/changelog.gz DESTINATION share/doc/ferrowline
        PERMISSIONS ${FL_FILE_PERMS} COMPONENT agent)

# --- server ------------------------------------------------------------------------------------
install(TARGETS ferrowline-server RUNTIME DESTINATION bin COMPONENT server)
install(FILES ${FL_PKG_SRC}/server/ferrowline-server.service DESTINATION /lib/systemd/system
        PERMISSIONS ${FL_FILE_PERMS} COMPONENT server)
install(FILES ${FL_PKG_SRC}/server/ferrowline-server.sysusers DESTINATION lib/sysusers.d
        RENAME ferrowline-server.conf PERMISSIONS ${FL_FILE_PERMS} COMPONENT server)
install(FILES ${FL_PKG_SRC}/server/ferrowline-server.default DESTINATION /etc/default
        RENAME ferrowline-server PERMISSIONS ${FL_FILE_PERMS} COMPONENT server)
install(FILES ${FL_PKG_GEN}/man/ferrowline-server.1.gz DESTINATION share/man/man1
        PERMISSIONS ${FL_FILE_PERMS} COMPONENT server)
install(FILES ${FL_PKG_SRC}/copyright ${FL_PKG_GEN}/ferrowline-server/changelog.gz
        DESTINATION share/doc/ferrowline-server PERMISSIONS ${FL_FILE_PERMS} COMPONENT server)

# --- CPack -------------------------------------------------------------------------------------
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE FL_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT FL_DEB_ARCH)
  set(FL_DEB_ARCH amd64)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrowline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Mornvale)
set(CPACK_PACKAGE_CONTACT "Ferrowline Maintainers <packages@ferrowline.example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL agent server)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${FL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://ferrowline.example.org/")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ferrowline)
set(CPACK_DEBIAN_AGENT_FILE_NAME ferrowline_${PROJECT_VERSION}_${FL_DEB_ARCH}.deb)
set(CPACK_DEBIAN_AGENT_PACKAGE_SECTION utils)
# QML modules and the font are loaded at run time, so no library dependency names them.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtqml-workerscript, fonts-dejavu-core")
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS "at-spi2-core, gnome-keyring | kwalletmanager, xdg-utils")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA ${FL_PKG_SRC}/agent/conffiles)
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "data-leak-prevention agent for Linux desktops\nFerrowline watches what is typed and pasted into monitored applications and\nstops API keys, tokens and passwords before they leave the desktop. Includes\nthe ferrowline-scan command for pre-commit hooks and CI.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ferrowline-server)
set(CPACK_DEBIAN_SERVER_FILE_NAME ferrowline-server_${PROJECT_VERSION}_${FL_DEB_ARCH}.deb)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${FL_PKG_SRC}/server/conffiles ${FL_PKG_SRC}/server/postinst ${FL_PKG_SRC}/server/prerm ${FL_PKG_SRC}/server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "organisation server for the Ferrowline agents\nSign-in, policies, incident reports, the detection model and the update feed\nfor the Ferrowline agents, run as a hardened systemd service.")

include(CPack)
