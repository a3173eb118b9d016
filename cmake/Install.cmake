# Installs the library, its public headers, the licence, the package files for
# find_package and pkg-config (the SQL library's targets and headers are
# installed by sql/, into the same export), and the tools, with condgrep's man
# page and shell completions. A static and a shared build may be installed
# into the same prefix: each brings its own exported targets, and the package
# configuration chooses between them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CONDENGINE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CondEngine)
if(CONDENGINE_SHARED)
  set(CONDENGINE_KIND_NAME shared)
else()
  set(CONDENGINE_KIND_NAME static)
endif()

install(TARGETS condengine EXPORT CondEngineTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The public headers, by name and by the prefix they are included with; the
# internal one is installed because CondEngine.h includes it.
set(CONDENGINE_HEADER_DIR ${PROJECT_SOURCE_DIR}/engine/include/condengine)
install(FILES ${CONDENGINE_HEADER_DIR}/CondEngine.h
              ${CONDENGINE_HEADER_DIR}/ConditionSet.h
              ${CONDENGINE_HEADER_DIR}/Export.h
              ${CONDENGINE_HEADER_DIR}/Folding.h
              ${CONDENGINE_HEADER_DIR}/FunctionRef.h
              ${PROJECT_BINARY_DIR}/include/condengine/Version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/condengine)
install(FILES ${CONDENGINE_HEADER_DIR}/internal/EngineState.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/condengine/internal)
install(EXPORT CondEngineTargets NAMESPACE CondEngine::
        FILE CondEngineTargets-${CONDENGINE_KIND_NAME}.cmake
        DESTINATION ${CONDENGINE_CMAKE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/condengine)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/CondEngineConfig.cmake.in
  ${PROJECT_BINARY_DIR}/CondEngineConfig.cmake INSTALL_DESTINATION ${CONDENGINE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/CondEngineConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/CondEngineConfig.cmake
              ${PROJECT_BINARY_DIR}/CondEngineConfigVersion.cmake
        DESTINATION ${CONDENGINE_CMAKE_DIR})

# The .pc files find the prefix from their own place, so the package can
# move: condengine, and condengine-sql for the SQL library, which requires it.
file(RELATIVE_PATH CONDENGINE_PC_UP "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
set(CONDENGINE_PC_FILES condengine)
if(TARGET condengine_sql)
  list(APPEND CONDENGINE_PC_FILES condengine-sql)
endif()
foreach(pc IN LISTS CONDENGINE_PC_FILES)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

if(TARGET condgrep)
  install(TARGETS condgrep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/tools/condgrep/condgrep.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The shell completions, where bash-completion, zsh and fish look for them.
  install(FILES ${CONDGREP_COMPLETIONS_DIR}/bash/condgrep
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          COMPONENT condgrep_completions)
  install(FILES ${CONDGREP_COMPLETIONS_DIR}/zsh/_condgrep
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions
          COMPONENT condgrep_completions)
  install(FILES ${CONDGREP_COMPLETIONS_DIR}/fish/condgrep.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
          COMPONENT condgrep_completions)
endif()
