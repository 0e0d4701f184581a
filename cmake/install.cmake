# What an out-of-tree plug-in builds against: `cmake --install` puts the
# module and the platform libraries, the headers a plug-in includes, and a
# CMake package, so that a plug-in does
#   find_package(standby REQUIRED)
#   target_link_libraries(myplugin PRIVATE standby::standby)
# The headers keep the tree's include style ("standby/standby.h",
# "contracts/job.h", "runtime/time_utils.h", "kort/..."), below a directory of
# their own so that "contracts", "runtime", "jsonrpc" and "kort" do not land
# in a shared include directory.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(STANDBY_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/standby" CACHE STRING
  "where the headers go, relative to the prefix; the include directory of standby::standby")
set(STANDBY_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/standby" CACHE STRING
  "where the CMake package goes, relative to the prefix")

# The module finds the platform libraries next to itself, and so do they
# each other.
set_target_properties(standby contracts jsonrpc runtime PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS runtime contracts jsonrpc standby EXPORT standbyTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${STANDBY_INSTALL_INCLUDEDIR})

# Every header of the module but the JSON-RPC handlers' (the host loads those
# by factory name), and the runtime templates and platform headers they
# include.
file(GLOB standby_headers ${PROJECT_SOURCE_DIR}/standby/*.h)
list(FILTER standby_headers EXCLUDE REGEX "/websvcs_[^/]*\\.h$")
file(GLOB kort_headers ${PROJECT_SOURCE_DIR}/kort/*.h)
file(GLOB contracts_headers ${PROJECT_SOURCE_DIR}/contracts/*.h)
file(GLOB runtime_headers ${PROJECT_SOURCE_DIR}/runtime/*.h)
file(GLOB jsonrpc_headers ${PROJECT_SOURCE_DIR}/jsonrpc/*.h)
# The dispatcher's own parts are no interface of anyone's.
list(FILTER jsonrpc_headers EXCLUDE REGEX "/json_rpc_(route_table|param_events|exchange|call_state|call_router)\\.h$")
install(FILES ${standby_headers} DESTINATION ${STANDBY_INSTALL_INCLUDEDIR}/standby)
install(FILES ${kort_headers} DESTINATION ${STANDBY_INSTALL_INCLUDEDIR}/kort)
install(FILES ${contracts_headers} DESTINATION ${STANDBY_INSTALL_INCLUDEDIR}/contracts)
install(FILES ${runtime_headers} DESTINATION ${STANDBY_INSTALL_INCLUDEDIR}/runtime)
install(FILES ${jsonrpc_headers} DESTINATION ${STANDBY_INSTALL_INCLUDEDIR}/jsonrpc)

# Whether the module is compiled with NDEBUG: it refuses plug-ins that are
# not (see standby/standby_build.h). Told to the package's users.
string(TOUPPER "${CMAKE_BUILD_TYPE}" standby_build_type)
if(" ${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${standby_build_type}} " MATCHES " [-/]DNDEBUG ")
  set(STANDBY_PACKAGE_NDEBUG ON)
else()
  set(STANDBY_PACKAGE_NDEBUG OFF)
endif()

install(EXPORT standbyTargets NAMESPACE standby:: FILE standbyTargets.cmake
  DESTINATION ${STANDBY_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/standbyConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/standbyConfig.cmake
  INSTALL_DESTINATION ${STANDBY_INSTALL_CMAKEDIR})
# Plug-ins are C++ against the module's classes: a new minor version may
# change them.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/standbyConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/standbyConfig.cmake ${PROJECT_BINARY_DIR}/cmake/standbyConfigVersion.cmake
  DESTINATION ${STANDBY_INSTALL_CMAKEDIR})
