# Install rules. Components:
#   runtime       the executable, libconnection_mediator.so.MAJOR, the systemd unit, the logrotate
#                 file, the man page, the sample settings and systems file
#   development   the public headers, the libconnection_mediator.so link, the CMake package and the
#                 pkg-config file
#   test_support  libconnection_mediator_test_support.a with the archives of the layers it needs,
#                 all their headers, and the CMake targets connection_mediator::test_support
include(CMakePackageConfigHelpers)

set(VELA_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/connection_mediator")
set(VELA_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/connection_mediator")

# The executable finds the library next to it, in any prefix.
file(RELATIVE_PATH _vela_bin_to_lib
  "/${CMAKE_INSTALL_SBINDIR}" "/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(connection_mediator_app PROPERTIES
  INSTALL_RPATH "$ORIGIN/${_vela_bin_to_lib}")

install(TARGETS connection_mediator_app
  RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT runtime)
install(TARGETS connection_mediator_shared EXPORT connection_mediator_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION ${VELA_INSTALL_INCLUDEDIR})

# The public API and the headers it includes, under their paths in the tree.
set(VELA_PUBLIC_HEADERS
  src/process/connection_mediator_export.h
  src/process/library_version.h
  src/process/mediator_process_public.h
  platform/utils/move_only_func.h
  platform/utils/stoppable.h
)
foreach(header IN LISTS VELA_PUBLIC_HEADERS)
  get_filename_component(dir "${header}" DIRECTORY)
  install(FILES "${header}" DESTINATION "${VELA_INSTALL_INCLUDEDIR}/${dir}" COMPONENT development)
endforeach()

install(EXPORT connection_mediator_targets
  NAMESPACE connection_mediator::
  FILE connection_mediator-targets.cmake
  DESTINATION ${VELA_INSTALL_CMAKEDIR}
  COMPONENT development)

configure_package_config_file(cmake/connection_mediator-config.cmake.in
  "${PROJECT_BINARY_DIR}/connection_mediator-config.cmake"
  INSTALL_DESTINATION ${VELA_INSTALL_CMAKEDIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/connection_mediator-config-version.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/connection_mediator-config.cmake"
  "${PROJECT_BINARY_DIR}/connection_mediator-config-version.cmake"
  DESTINATION ${VELA_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config: relative to the prefix the file is found in.
file(RELATIVE_PATH VELA_PC_PREFIX_FROM_PC "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
file(RELATIVE_PATH VELA_PC_LIBDIR_FROM_PC "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/${CMAKE_INSTALL_LIBDIR}")
file(RELATIVE_PATH VELA_PC_INCLUDEDIR_FROM_PC "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/${VELA_INSTALL_INCLUDEDIR}")
configure_file(cmake/connection_mediator.pc.in "${PROJECT_BINARY_DIR}/connection_mediator.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/connection_mediator.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

# Test support: the archive, the archives below it and every header they use.
get_property(_vela_layers GLOBAL PROPERTY VELA_LAYER_TARGETS)
vela_layer_closure(connection_mediator_test_support "${_vela_layers}" _vela_test_support_closure)
set_target_properties(connection_mediator PROPERTIES EXPORT_NAME core)
set_target_properties(connection_mediator_test_support PROPERTIES EXPORT_NAME test_support)
install(TARGETS ${_vela_test_support_closure} EXPORT connection_mediator_test_support_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}/connection_mediator COMPONENT test_support)
install(EXPORT connection_mediator_test_support_targets
  NAMESPACE connection_mediator::
  FILE connection_mediator-test_support-targets.cmake
  DESTINATION ${VELA_INSTALL_CMAKEDIR}
  COMPONENT test_support)
get_target_property(_vela_test_support_folders connection_mediator_test_support VELA_LAYER_FOLDERS)
get_property(_vela_layer_dirs GLOBAL PROPERTY VELA_LAYER_DIRS)
foreach(folder IN LISTS _vela_test_support_folders)
  # A folder's own headers, without those of other layers inside it.
  set(excludes "")
  foreach(other IN LISTS _vela_layer_dirs)
    string(FIND "${other}" "${folder}/" pos)
    if(pos EQUAL 0)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/${folder}" "${PROJECT_SOURCE_DIR}/${other}")
      list(APPEND excludes PATTERN "${rel}" EXCLUDE)
    endif()
  endforeach()
  get_filename_component(parent "${folder}" DIRECTORY)
  install(DIRECTORY "${folder}" DESTINATION "${VELA_INSTALL_INCLUDEDIR}/${parent}"
    COMPONENT test_support
    FILES_MATCHING PATTERN "*.h" ${excludes})
endforeach()
