# Installs what a consumer of the library needs: the shared object (with its
# SONAME), the static archive, the public headers, a pkg-config file and a
# CMake package. Both descriptions carry -m32, so a consumer gets a 32-bit
# build without knowing about it.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(QUB_LIBDIR lib)

install(TARGETS qub230m EXPORT qub230mTargets
        LIBRARY DESTINATION ${QUB_LIBDIR} ARCHIVE DESTINATION ${QUB_LIBDIR}
        INCLUDES DESTINATION include)
install(TARGETS qub230m_static ARCHIVE DESTINATION ${QUB_LIBDIR})
install(TARGETS qub230m_component ARCHIVE DESTINATION ${QUB_LIBDIR})
# A library component links the glue whole (its constructor and destructor
# must be there even when nothing references them): qub230m::component in
# CMake, qub230m-component in pkg-config.
add_library(qub230m_component_link INTERFACE)
target_link_options(qub230m_component_link INTERFACE
    "SHELL:-Wl,--whole-archive $<INSTALL_PREFIX>/${QUB_LIBDIR}/libqub230m_component.a -Wl,--no-whole-archive")
set_target_properties(qub230m_component_link PROPERTIES EXPORT_NAME component)
install(TARGETS qub230m_component_link EXPORT qub230mTargets)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qub230m-component.pc.in
               ${PROJECT_BINARY_DIR}/qub230m-component.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qub230m-component.pc DESTINATION ${QUB_LIBDIR}/pkgconfig)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/qub230m DESTINATION include)

configure_file(${PROJECT_SOURCE_DIR}/cmake/qub230m.pc.in ${PROJECT_BINARY_DIR}/qub230m.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qub230m.pc DESTINATION ${QUB_LIBDIR}/pkgconfig)

set_target_properties(qub230m PROPERTIES EXPORT_NAME qub230m)
target_compile_options(qub230m INTERFACE -m32)
target_link_options(qub230m INTERFACE -m32)
target_include_directories(qub230m INTERFACE $<INSTALL_INTERFACE:include>)
install(EXPORT qub230mTargets NAMESPACE qub230m:: DESTINATION ${QUB_LIBDIR}/cmake/qub230m)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qub230mConfig.cmake.in
    ${PROJECT_BINARY_DIR}/qub230mConfig.cmake INSTALL_DESTINATION ${QUB_LIBDIR}/cmake/qub230m)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qub230mConfigVersion.cmake
    COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/qub230mConfig.cmake
              ${PROJECT_BINARY_DIR}/qub230mConfigVersion.cmake
        DESTINATION ${QUB_LIBDIR}/cmake/qub230m)
