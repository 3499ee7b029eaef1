# What `cmake --install` puts into a prefix: the two libraries with their
# soname links, the public headers, the CMake package (find_package(Wrenfall)
# gives Wrenfall::WrenfallMac and Wrenfall::wf) and a pkg-config file for each
# library. Nothing of the SDK's internals: the libraries are linked whole and
# export only their listed names, and include/ holds the public headers alone.

include(CMakePackageConfigHelpers)

set(WF_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Wrenfall)

install(TARGETS WrenfallMac wf EXPORT WrenfallTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY include/wrenfall DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT WrenfallTargets NAMESPACE Wrenfall:: DESTINATION ${WF_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/WrenfallConfig.cmake.in ${PROJECT_BINARY_DIR}/WrenfallConfig.cmake
  INSTALL_DESTINATION ${WF_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/WrenfallConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/WrenfallConfig.cmake ${PROJECT_BINARY_DIR}/WrenfallConfigVersion.cmake
  DESTINATION ${WF_INSTALL_CMAKEDIR})

# The pkg-config files find the prefix from their own place, so that the
# package works wherever `cmake --install --prefix` put it.
file(RELATIVE_PATH WF_PC_PREFIX_FROM_PCFILEDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
foreach(library WrenfallMac wf)
  configure_file(cmake/${library}.pc.in ${PROJECT_BINARY_DIR}/${library}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${library}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
