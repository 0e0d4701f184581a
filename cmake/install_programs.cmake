# What `cmake --install` adds beside the module and its headers
# (cmake/install.cmake): the daemon and the client, the daemon's routes for
# the installed module, and the test kit a plug-in's own tests use
# (testkit/, target standby::testkit of the package). Included once the
# programs' targets exist.

if(TARGET standby-host)
  # The daemon loads ../lib/libstandby.so next to itself and links the
  # platform libraries installed there.
  set_target_properties(standby-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  install(TARGETS standby-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Its default routes file is ../etc/standby-routes.json; the module's
  # path in it is the installed one, known only now.
  install(CODE "
    file(READ \"${PROJECT_BINARY_DIR}/cmake/standby-routes.json.in\" _routes)
    string(REPLACE \"@STANDBY_MODULE@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/libstandby.so\" _routes \"\${_routes}\")
    set(_file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/standby-routes.json\")
    message(STATUS \"Installing: \${_file}\")
    file(WRITE \"\${_file}\" \"\${_routes}\")")
endif()
if(TARGET standbyctl)
  install(TARGETS standbyctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/testkit/standby_test_daemon.h DESTINATION ${STANDBY_INSTALL_INCLUDEDIR}/testkit)

# standbyctl's bash completion and man page, made by the program itself from
# its help texts when it is installed.
if(TARGET standbyctl)
  install(CODE "
    foreach(_doc completion man)
      execute_process(COMMAND \"$<TARGET_FILE:standbyctl>\" --\${_doc}
        OUTPUT_FILE \"${PROJECT_BINARY_DIR}/standbyctl.\${_doc}\" RESULT_VARIABLE _made)
      if(NOT _made EQUAL 0)
        message(FATAL_ERROR \"standbyctl --\${_doc} failed: \${_made}\")
      endif()
    endforeach()")
  install(FILES ${PROJECT_BINARY_DIR}/standbyctl.completion
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME standbyctl)
  install(FILES ${PROJECT_BINARY_DIR}/standbyctl.man DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 RENAME standbyctl.1)
endif()
