# What `cmake --install` puts in the prefix: the public header, both
# libraries, the CMake package (find_package(bexopanorama)) and a pkg-config
# file for each library.
include(CMakePackageConfigHelpers)

set(bexo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/bexopanorama)

install(FILES ${PROJECT_SOURCE_DIR}/include/BEXOPanorama.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS bexopanorama bexopanorama_static EXPORT bexopanoramaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT bexopanoramaTargets NAMESPACE bexopanorama:: DESTINATION ${bexo_cmake_dir})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/bexopanoramaConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/bexopanoramaConfig.cmake
                              INSTALL_DESTINATION ${bexo_cmake_dir})
# The soname changes with the major version only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bexopanoramaConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bexopanoramaConfig.cmake
              ${PROJECT_BINARY_DIR}/bexopanoramaConfigVersion.cmake
        DESTINATION ${bexo_cmake_dir})

# The pkg-config files find the prefix from where they lie, so the tree can
# be installed with --prefix anywhere.
set(bexo_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH bexo_pc_to_prefix /prefix/${bexo_pc_dir} /prefix)
string(REGEX REPLACE "/$" "" bexo_pc_to_prefix "${bexo_pc_to_prefix}")
# The shared library needs libjpeg and threads itself; an app that links
# the static one links them too.
set(bexo_pc_library bexopanorama)
set(bexo_pc_requires "Requires.private: libjpeg")
set(bexo_pc_libs "")
set(bexo_pc_libs_private "Libs.private: -pthread -lm")
configure_file(${CMAKE_CURRENT_LIST_DIR}/bexopanorama.pc.in ${PROJECT_BINARY_DIR}/bexopanorama.pc @ONLY)
set(bexo_pc_library bexopanorama_static)
set(bexo_pc_requires "Requires: libjpeg")
set(bexo_pc_libs " -pthread -lm")
set(bexo_pc_libs_private "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/bexopanorama.pc.in ${PROJECT_BINARY_DIR}/bexopanorama_static.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/bexopanorama.pc ${PROJECT_BINARY_DIR}/bexopanorama_static.pc
        DESTINATION ${bexo_pc_dir})
