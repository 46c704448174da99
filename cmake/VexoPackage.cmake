# Install rules and packages of the SDK: libvexosdk.so with its SONAME, the
# public headers, a CMake package (find_package(vexo CONFIG) gives
# vexo::vexosdk), a pkg-config file (vexo.pc) and a Debian package made by
# `cpack -G DEB` in the build folder. Every path in the installed package
# files is relative to where they lie, so a copy unpacked elsewhere (dpkg -x)
# works as well as the installed one.
include(CMakePackageConfigHelpers)

set(VEXO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexo)
set(VEXO_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS vexosdk EXPORT vexoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/api/include/
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk
  FILES_MATCHING PATTERN "*.h")
install(EXPORT vexoTargets NAMESPACE vexo:: DESTINATION ${VEXO_CMAKE_DIR} COMPONENT sdk)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vexoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vexoConfig.cmake INSTALL_DESTINATION ${VEXO_CMAKE_DIR})
# 0.x: a new minor version may break the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vexoConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vexoConfig.cmake ${PROJECT_BINARY_DIR}/vexoConfigVersion.cmake
  DESTINATION ${VEXO_CMAKE_DIR} COMPONENT sdk)

file(RELATIVE_PATH VEXO_PC_TO_PREFIX /prefix/${VEXO_PKGCONFIG_DIR} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/vexo.pc.in ${PROJECT_BINARY_DIR}/vexo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vexo.pc DESTINATION ${VEXO_PKGCONFIG_DIR} COMPONENT sdk)

set(CPACK_PACKAGE_NAME vexosdk)
set(CPACK_PACKAGE_VENDOR "Vexo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Real-time audio communication SDK (shared library, headers, CMake and pkg-config files)")
set(CPACK_PACKAGE_CONTACT "Vexo SDK developers <sdk@vexo.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};sdk;/")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
# The run-time dependencies come from the libraries libvexosdk.so links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
