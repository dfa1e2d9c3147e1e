# What `cmake --install` puts in place, and the Debian package made of it
# (`cpack` in the build directory, or scripts/package).
#
# Installed: the program (bin/), the board's module it loads for --http
# (lib/firmware-updater/board.so), the udev rules for the device
# (lib/udev/rules.d/), the flashing station's systemd unit, shipped disabled
# (lib/systemd/system/) with its preset (lib/systemd/system-preset/) and its
# logs' age (lib/tmpfiles.d/), its message catalog for the journal
# (lib/systemd/catalog/), and the manual page (share/man/man1/). Nothing
# else: fwimage and the test programs are for building and checking the
# program, not for running it. The package adds its Debian copyright file,
# changelog and README.Debian (share/doc/firmware-updater/), the Prometheus
# rules for a line of stations (its examples/prometheus/), and its
# conffiles in /etc: the station's settings (default/) and the record's
# rotation (logrotate.d/).

include(GNUInstallDirs)

# Directories as Debian wants them whatever the umask: rwxr-xr-x.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# gzip -9n: the highest compression and no name or time stamp, so that the
# same source makes the same bytes.
find_program(FWU_GZIP gzip REQUIRED)
function(fwu_gzip source output)
    add_custom_command(OUTPUT "${output}"
        COMMAND "${FWU_GZIP}" -9n -c "${source}" > "${output}"
        DEPENDS "${source}"
        COMMENT "Compressing ${source}"
        VERBATIM)
endfunction()

set(FWU_MAN_PAGE "${CMAKE_BINARY_DIR}/firmware_updater.1.gz")
set(FWU_DEB_CHANGELOG "${CMAKE_BINARY_DIR}/changelog.gz")
fwu_gzip("${PROJECT_SOURCE_DIR}/docs/firmware_updater.1" "${FWU_MAN_PAGE}")
fwu_gzip("${PROJECT_SOURCE_DIR}/packaging/changelog" "${FWU_DEB_CHANGELOG}")
add_custom_target(fwu_compressed_docs ALL DEPENDS "${FWU_MAN_PAGE}" "${FWU_DEB_CHANGELOG}")

install(TARGETS firmware_updater RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# The board's private module, where the program looks for it: ../lib/
# firmware-updater/ from its own directory (station/board_loader.h), so
# never the multiarch directory. A library's mode, as Debian wants it.
install(TARGETS fwu_board_module LIBRARY DESTINATION lib/firmware-updater
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Always lib/, never the multilib directory (lib64): udev looks for its rules
# under <prefix>/lib/udev/rules.d only.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/70-firmware-updater.rules"
        DESTINATION lib/udev/rules.d)
# Enabled by the administrator only; the maintainer scripts restart it after
# an upgrade and stop it at a removal, when it runs.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/firmware-updater-station.service"
        DESTINATION lib/systemd/system)
# A preset that keeps it disabled whatever the system's default preset
# (Debian's enables every unit it does not name): an image build or
# `systemctl preset-all` never starts a station.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/firmware-updater.preset"
        DESTINATION lib/systemd/system-preset RENAME 80-firmware-updater.preset)
# The age of the station's run logs, for systemd-tmpfiles --clean.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/firmware-updater.tmpfiles"
        DESTINATION lib/tmpfiles.d RENAME firmware-updater.conf)
# The journal's explanations of the station's entries (`journalctl -x`);
# systemd's package rebuilds its catalog database when a file lands there.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/firmware-updater.catalog"
        DESTINATION lib/systemd/catalog)
install(FILES "${FWU_MAN_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
# For the package only: a component that `cmake --install` leaves out and
# CPack adds (CPACK_INSTALL_CMAKE_PROJECTS below). Its files in /etc, the
# station's settings and the record's rotation, are the administrator's
# (conffiles, packaging/conffiles): absolute, so never under a prefix, and
# never put in the build machine's own /etc by `cmake --install`.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${FWU_DEB_CHANGELOG}"
              "${PROJECT_SOURCE_DIR}/packaging/README.Debian"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/firmware-updater"
        COMPONENT debian EXCLUDE_FROM_ALL)
# The Prometheus rules for a line of stations, an example to load
# (rule_files:) where the line's Prometheus runs.
install(FILES "${PROJECT_SOURCE_DIR}/prometheus/firmware-updater.rules.yml"
        DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/firmware-updater/examples/prometheus"
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/firmware-updater.default"
        DESTINATION /etc/default RENAME firmware-updater
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/packaging/firmware-updater.logrotate"
        DESTINATION /etc/logrotate.d RENAME firmware-updater
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
# A native package: this project makes its own package, so the version is
# the program's, with no Debian revision, and its changelog is changelog.gz.
# The changelog's latest entry must name that version.
file(STRINGS "${PROJECT_SOURCE_DIR}/packaging/changelog" _fwu_changelog_top LIMIT_COUNT 1)
string(REPLACE "." "\\." _fwu_version_pattern "${CPACK_PACKAGE_VERSION}")
if(NOT _fwu_changelog_top MATCHES "^firmware-updater \\(${_fwu_version_pattern}\\) ")
    message(FATAL_ERROR "packaging/changelog: the latest entry must be for "
                        "${CPACK_PACKAGE_VERSION}, not: ${_fwu_changelog_top}")
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};debian;/")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME firmware-updater)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "writes the firmware image it carries into a USB serial device (0483:5740)")
# Lines of at most 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "A console tool that finds the device on its ttyACM port, writes the\n"
    "firmware updater, main code and FPGA core sections of the image built into\n"
    "it, and brings the device back to its main application. Comes with udev\n"
    "rules that keep ModemManager off the device and let the user at the seat\n"
    "open its port.")
# A reserved domain (.invalid) until the project has an address of its own;
# packaging/changelog and packaging/copyright name it too.
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "firmware_updater developers <noreply@firmware-updater.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
find_program(FWU_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(FWU_FILE file)
if(FWU_DPKG_SHLIBDEPS AND FWU_FILE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS
        "libc6, libstdc++6, libmd0, libudev1, libsystemd0, libcpp-httplib0.11, libprometheus-cpp-core1.0")
endif()
# The maintainer scripts: the rules applied to a device plugged in already
# and forgotten on removal; a running station restarted after an upgrade and
# stopped at a removal, each time once its running updates have finished. Our
# own postrm also keeps CPack from writing one that calls ldconfig for the
# board's module, which is private (no SONAME, not in the linker's path) and
# needs none.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/conffiles"
    "${PROJECT_SOURCE_DIR}/packaging/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
