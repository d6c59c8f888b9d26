# Installs the tool, its manual page, the libraries with their headers, a CMake package
# (find_package(tvsplit) gives tvsplit::io_png, tvsplit::cartoon and tvsplit::split) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TVSPLIT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tvsplit)

# Shared libraries (-DBUILD_SHARED_LIBS=ON) get a version, and the installed tool finds them beside itself.
# Before 1.0 each minor release is a new ABI.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(TVSPLIT_SOVERSION 0.${PROJECT_VERSION_MINOR})
else()
  set(TVSPLIT_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
set_target_properties(io_png cartoon split tvsplit_threads PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${TVSPLIT_SOVERSION})
# The loader looks for a library's own dependencies by that library's run path, not the tool's: the libraries
# that need one another (split needs cartoon) find it in their own folder.
if(BUILD_SHARED_LIBS AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(io_png cartoon split tvsplit_threads PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(TARGET tvsplit)
    file(RELATIVE_PATH bin_to_lib "/root/${CMAKE_INSTALL_BINDIR}" "/root/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(tvsplit PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()
endif()

if(TARGET tvsplit)
  install(TARGETS tvsplit RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS io_png cartoon split tvsplit_threads EXPORT tvsplitTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The generic header names get a folder of their own; the package and the .pc file put it on the include path,
# so users still write #include "cartoon.h".
install(FILES include/io_png.h include/io_png_output.h include/io_png_header.h include/io_png_rows.h
              include/cartoon.h include/split.h include/split_bands.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tvsplit)
install(FILES man/tvsplit.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(EXPORT tvsplitTargets NAMESPACE tvsplit:: DESTINATION ${TVSPLIT_CMAKE_DIR})
configure_package_config_file(cmake/tvsplitConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/tvsplitConfig.cmake
  INSTALL_DESTINATION ${TVSPLIT_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tvsplitConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tvsplitConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tvsplitConfigVersion.cmake
  cmake/FindLibdeflate.cmake
  DESTINATION ${TVSPLIT_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so `cmake --install --prefix` anywhere gives a working file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TVSPLIT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(TVSPLIT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(TVSPLIT_PC_PREFIX "\${pcfiledir}/${up}")
  set(TVSPLIT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TVSPLIT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TVSPLIT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static io_png needs libdeflate on every link, a shared one only its own.
if(BUILD_SHARED_LIBS)
  set(TVSPLIT_PC_REQUIRES_PRIVATE "Requires.private: libdeflate")
  set(TVSPLIT_PC_REQUIRES "libpng zlib")
else()
  set(TVSPLIT_PC_REQUIRES_PRIVATE "")
  set(TVSPLIT_PC_REQUIRES "libpng zlib libdeflate")
endif()
configure_file(cmake/tvsplit.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tvsplit.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tvsplit.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
