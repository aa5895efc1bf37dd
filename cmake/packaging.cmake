# Installation layout and Debian packages (CPack). Every install rule of the tree is
# listed here, so that the folders' CMakeLists.txt stay free of packaging.
#
# Layout (see README "Install"):
#   /usr/lib/orvalline/           install folder ("InstallDir" of both registry keys)
#     bin/                        programs
#     lib/                        libOrvallineUtl.so, libSetupOrvallineUtl.so
#     share/ERRORMSG              the event sources' message file
#   /usr/bin/orvalline-setup, /usr/bin/orvalline-reg   links into bin/
#   /etc/orvalline/registry/      the registry hive (written by the maintainer scripts)
#   /var/lib/orvalline/server/    the server's data folder ("DataDir")
#   /var/lib/orvalline/local/     the agent's data folder ("DataDir")
#   /usr/lib/tmpfiles.d/orvalline.conf   /run/orvalline with its pipe and mutex folders
#
# Packages: orvalline-common (libraries, setup and registry tools, monitor, message
# file), orvalline-server (server, service controller), orvalline-workstation (agent,
# updater), liborvallineutl-dev (header, pkg-config file, CMake package).
include(GNUInstallDirs)

set(ORV_INSTALL_DIR "/usr/lib/orvalline" CACHE STRING "Install folder of the packages")
set(ORV_PACKAGE_VERSION ${PROJECT_VERSION})
# The version in the system's dotted four-part form.
set(ORV_VERSION_TEXT "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(orv_bin ${ORV_INSTALL_DIR}/bin)
set(orv_lib ${ORV_INSTALL_DIR}/lib)
set(orv_share ${ORV_INSTALL_DIR}/share)

# name -> component; targets that another branch has not brought yet are skipped.
set(orv_packaged_programs
    "orvalline-setup:common" "orvalline-reg:common" "orvallinectl:common"
    "OrvallineMonitor:common" "OrvallineServer:server"
    "OrvallineServiceController:server" "OrvallineLocal:workstation"
    "OrvallineUpdater:workstation")
set(ORV_PACKAGED_TARGETS "")
foreach(entry ${orv_packaged_programs})
  string(REPLACE ":" ";" pair ${entry})
  list(GET pair 0 program)
  list(GET pair 1 component)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${orv_bin} COMPONENT ${component})
    list(APPEND ORV_PACKAGED_TARGETS ${program})
  endif()
endforeach()
foreach(library OrvallineUtl SetupOrvallineUtl)
  if(TARGET ${library})
    install(TARGETS ${library} LIBRARY DESTINATION ${orv_lib} COMPONENT common)
    list(APPEND ORV_PACKAGED_TARGETS ${library})
  endif()
endforeach()

set(orv_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(orv_gen ${PROJECT_BINARY_DIR}/packaging)

install(FILES ${orv_pkg}/ERRORMSG DESTINATION ${orv_share} COMPONENT common)
install(FILES ${orv_pkg}/orvalline.tmpfiles DESTINATION /usr/lib/tmpfiles.d
        RENAME orvalline.conf COMPONENT common)
foreach(tool orvalline-setup orvalline-reg)
  file(MAKE_DIRECTORY ${orv_gen}/usr-bin)
  file(CREATE_LINK ../lib/orvalline/bin/${tool} ${orv_gen}/usr-bin/${tool} SYMBOLIC)
  install(FILES ${orv_gen}/usr-bin/${tool} DESTINATION /usr/bin COMPONENT common)
endforeach()

# Manual page, compressed as Debian wants it.
find_program(ORV_GZIP gzip)
add_custom_command(OUTPUT ${orv_gen}/orvalline-setup.1.gz
                   COMMAND ${ORV_GZIP} -9nc ${PROJECT_SOURCE_DIR}/setup/orvalline-setup.1
                           > ${orv_gen}/orvalline-setup.1.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/setup/orvalline-setup.1)
add_custom_target(orv_package_files ALL DEPENDS ${orv_gen}/orvalline-setup.1.gz)
install(FILES ${orv_gen}/orvalline-setup.1.gz DESTINATION /usr/share/man/man1
        COMPONENT common)

# Copyright and changelog of every package.
set(orv_components common server workstation dev)
set(orv_package_common orvalline-common)
set(orv_package_server orvalline-server)
set(orv_package_workstation orvalline-workstation)
set(orv_package_dev liborvallineutl-dev)
string(TIMESTAMP ORV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component ${orv_components})
  set(package ${orv_package_${component}})
  configure_file(${orv_pkg}/changelog.in ${orv_gen}/${package}/changelog @ONLY)
  add_custom_command(OUTPUT ${orv_gen}/${package}/changelog.gz
                     COMMAND ${ORV_GZIP} -9nc ${orv_gen}/${package}/changelog
                             > ${orv_gen}/${package}/changelog.gz
                     DEPENDS ${orv_gen}/${package}/changelog)
  add_custom_target(orv_changelog_${component} ALL DEPENDS ${orv_gen}/${package}/changelog.gz)
  install(FILES ${orv_pkg}/copyright ${orv_gen}/${package}/changelog.gz
          DESTINATION /usr/share/doc/${package} COMPONENT ${component})
endforeach()

# Maintainer scripts, with the layout filled in.
file(READ ${orv_pkg}/script_head.sh ORV_SCRIPT_HEAD)
string(CONFIGURE "${ORV_SCRIPT_HEAD}" ORV_SCRIPT_HEAD @ONLY)
foreach(component common server workstation)
  set(package ${orv_package_${component}})
  set(scripts "")
  foreach(script postinst prerm postrm)
    if(EXISTS ${orv_pkg}/${component}.${script}.in)
      configure_file(${orv_pkg}/${component}.${script}.in ${orv_gen}/${package}/${script}
                     @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
      list(APPEND scripts ${orv_gen}/${package}/${script})
    endif()
  endforeach()
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_CONTROL_EXTRA ${scripts})
endforeach()

# Development files: the header, pkg-config and a CMake package.
install(FILES ${PROJECT_SOURCE_DIR}/utl/OrvallineUtl.h
              ${PROJECT_SOURCE_DIR}/setup/SetupOrvallineUtl.h
        DESTINATION /usr/include/orvalline COMPONENT dev)
set(orv_multiarch_lib /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
configure_file(${orv_pkg}/orvallineutl.pc.in ${orv_gen}/orvallineutl.pc @ONLY)
install(FILES ${orv_gen}/orvallineutl.pc DESTINATION ${orv_multiarch_lib}/pkgconfig
        COMPONENT dev)
configure_file(${orv_pkg}/OrvallineUtlConfig.cmake.in ${orv_gen}/OrvallineUtlConfig.cmake
               @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${orv_gen}/OrvallineUtlConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${orv_gen}/OrvallineUtlConfig.cmake ${orv_gen}/OrvallineUtlConfigVersion.cmake
        DESTINATION ${orv_multiarch_lib}/cmake/OrvallineUtl COMPONENT dev)

# Everything the packages hold: "cmake --build DIR --target orv_packaged" before cpack.
add_custom_target(orv_packaged)
add_dependencies(orv_packaged ${ORV_PACKAGED_TARGETS} orv_package_files)
foreach(component ${orv_components})
  add_dependencies(orv_packaged orv_changelog_${component})
endforeach()

# ---- CPack ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvalline)
set(CPACK_PACKAGE_VERSION ${ORV_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarsel-Brouck")
set(CPACK_PACKAGE_CONTACT "Orvalline team <orvalline@tarsel-brouck.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_SET_DESTDIR OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${orv_components})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE orvalline)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tarsel-brouck.example/orvalline")

set(CPACK_DEBIAN_COMMON_PACKAGE_NAME orvalline-common)
set(CPACK_DEBIAN_COMMON_PACKAGE_DEPENDS "fonts-noto-cjk")
set(CPACK_COMPONENT_COMMON_DESCRIPTION
    "LAN update system for workstations - common files\nThe client library, the setup library with the orvalline-setup command, the\nregistry tool and the administration monitor of Orvalline, shared by its\nserver and workstation packages.")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME orvalline-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "orvalline-common (= ${ORV_PACKAGE_VERSION}), adduser")
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "LAN update system for workstations - server\nThe Orvalline server keeps which workstations run which application systems\nat which versions and hands out the update modules registered with it. It\nruns as the service OrvallineServerService.")
set(CPACK_DEBIAN_WORKSTATION_PACKAGE_NAME orvalline-workstation)
set(CPACK_DEBIAN_WORKSTATION_PACKAGE_DEPENDS "orvalline-common (= ${ORV_PACKAGE_VERSION}), adduser")
set(CPACK_COMPONENT_WORKSTATION_DESCRIPTION
    "LAN update system for workstations - workstation agent\nThe Orvalline agent starts at logon, registers the application systems that\nstart, downloads their updates from the server and hands them to the updater.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborvallineutl-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "orvalline-common (= ${ORV_PACKAGE_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "LAN update system for workstations - client library development files\nThe C header of libOrvallineUtl.so with a pkg-config file and a CMake package\n(find_package(OrvallineUtl)) for programs that call Orvalline.")

include(CPack)
