# What `cmake --install` puts in place, and the Debian package made of it
# (`cpack` in the build directory, or scripts/package).
#
# Installed: the program (bin/) and the udev rules for the device
# (lib/udev/rules.d/). Nothing else: fwimage and the test programs are for
# building and checking the program, not for running it.

include(GNUInstallDirs)

install(TARGETS firmware_updater RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# Always lib/, never the multilib directory (lib64): udev looks for its rules
# under <prefix>/lib/udev/rules.d only.
install(FILES "${PROJECT_SOURCE_DIR}/packaging/70-firmware-updater.rules"
        DESTINATION lib/udev/rules.d)

if(PROJECT_VERSION)
    set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
else()
    set(CPACK_PACKAGE_VERSION "0.1.0")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME firmware-updater)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "writes the firmware image it carries into a USB serial device (0483:5740)")
set(CPACK_PACKAGE_DESCRIPTION
    "A console tool that finds the device on its ttyACM port, writes the firmware updater, main code and FPGA core sections of the image built into it, and brings the device back to its main application. Comes with udev rules that keep ModemManager off the device and let the user at the seat open its port.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "firmware_updater developers <noreply@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
find_program(FWU_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(FWU_FILE file)
if(FWU_DPKG_SHLIBDEPS AND FWU_FILE)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libssl3, libudev1")
endif()
# Applies the rules to a device that is plugged in already.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/postinst")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
