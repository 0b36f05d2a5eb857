# Install rules and CPack settings for the Debian package; scripts/package drives them.
include(GNUInstallDirs)

set(_packaging ${CMAKE_CURRENT_LIST_DIR})
set(_generated ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_generated})
# Debian wants these two compressed, without a time stamp in the gzip header.
foreach(_pair "changelog;changelog.Debian.gz" "quorvane.1;quorvane.1.gz")
  list(GET _pair 0 _source)
  list(GET _pair 1 _target)
  execute_process(COMMAND gzip -9nc INPUT_FILE ${_packaging}/${_source} OUTPUT_FILE ${_generated}/${_target}
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_packaging}/${_source})
endforeach()

install(TARGETS quorvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_packaging}/quorvane.service ${_packaging}/quorvane@.service DESTINATION /lib/systemd/system)
# Not in /etc: postinst makes /etc/quorvane/config.json from it, so that file is never a conffile.
install(FILES ${_packaging}/config.example.json DESTINATION ${CMAKE_INSTALL_DATADIR}/quorvane)
install(FILES ${_generated}/quorvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md ${_packaging}/copyright ${_generated}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane)
install(FILES examples/python/bot.py DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quorvane developers <maintainers@users.noreply.c-seed-870f2064.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP server that lets game bots see one another")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Each bot reports its player's name and position; the server keeps the latest\n"
    "report of every player in memory and answers each report with the positions\n"
    "of every player heard from in the last 10 seconds. Requests carry a shared\n"
    "password. The package runs the server as a hardened systemd service, one\n"
    "instance per world.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY quorvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX package)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps (the NATS client, libnats3.4, among them: the
# binary links it for the Nats setting); adduser is what postinst runs, procps the kill
# that the units' ExecReload runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_packaging}/postinst ${_packaging}/prerm ${_packaging}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
