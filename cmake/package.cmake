# The installers: a Debian package of the Linux build and an NSIS installer
# (with a zip beside it) of the Windows build. `make package` builds both from
# release builds that carry the page, so an installed Quenwix needs no
# development server.
if(NOT TARGET quenwix)
  return()
endif()

set(CPACK_PACKAGE_NAME quenwix)
set(CPACK_PACKAGE_VENDOR quenwix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Dictation into any application, with a local speech engine")
set(CPACK_PACKAGE_DESCRIPTION
    "Quenwix records speech, turns it into text with whisper.cpp's whisper-cli and a local ggml model, and pastes the text into the application that had the keyboard focus. Press Ctrl+Shift+Space anywhere to bring it forward.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY Quenwix)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

# Every package carries the speech engine (scripts/engine prints its folder)
# in "speech" beside the program, the first place the engine is looked for.
set(QUENWIX_ENGINE_DIR "" CACHE PATH "Folder of the speech engine the packages carry (scripts/engine prints it)")
function(install_engine destination)
  if(QUENWIX_ENGINE_DIR)
    install(DIRECTORY ${QUENWIX_ENGINE_DIR}/ DESTINATION ${destination} USE_SOURCE_PERMISSIONS
            PATTERN .complete EXCLUDE PATTERN whisper.cpp-LICENSE EXCLUDE)
    # Stripped as the program is (CPACK_STRIP_FILES reaches installed targets
    # only): the compiler's runtime DLLs alone carry 20 MB of symbols.
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        file(GLOB engine_files \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/*\")
        foreach(file IN LISTS engine_files)
          execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\${file}\" RESULT_VARIABLE failed)
          if(failed)
            message(FATAL_ERROR \"Cannot strip \${file}\")
          endif()
        endforeach()
      endif()")
  else()
    install(CODE "message(FATAL_ERROR \"A package carries the speech engine: configure with -DQUENWIX_ENGINE_DIR=\$(scripts/engine ...)\")")
  endif()
endfunction()

if(WIN32)
  install(TARGETS quenwix RUNTIME DESTINATION .)
  # WebView2Loader.dll finds the installed WebView2 runtime; it has to sit
  # beside the executable.
  install(FILES ${WEBVIEW2_LOADER_DLL} DESTINATION .)
  install(FILES ${PROJECT_SOURCE_DIR}/app/windows/THIRD-PARTY-NOTICES.txt DESTINATION .)
  install_engine(speech)

  set(CPACK_GENERATOR NSIS ZIP)
  set(CPACK_SYSTEM_NAME win64)
  set(CPACK_PACKAGE_FILE_NAME quenwix-${PROJECT_VERSION}-win64)
  set(CPACK_NSIS_PACKAGE_NAME Quenwix)
  set(CPACK_NSIS_DISPLAY_NAME Quenwix)
  # The user's data (models, the web view's profile) lives in the user's own
  # folders, so the program itself can sit where every user finds it.
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/app/icons/icon.ico)
  set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/app/icons/icon.ico)
  set(CPACK_NSIS_INSTALLED_ICON_NAME quenwix.exe)
  set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
  # A Start menu entry. No "run Quenwix now" at the end: the installer runs
  # with administrator rights, and so would the program it started.
  set(CPACK_PACKAGE_EXECUTABLES quenwix Quenwix)
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_NSIS_MODIFY_PATH OFF)
  set(CPACK_NSIS_UNINSTALL_NAME "Uninstall Quenwix")
  set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
else()
  include(GNUInstallDirs)
  # The program lives in a folder of its own with its engine, /usr/lib/quenwix
  # and /usr/lib/quenwix/speech, as on Windows; /usr/bin/quenwix leads there.
  # The program's folder is where it finds the engine, so nothing in it
  # depends on the prefix it was installed under.
  install(TARGETS quenwix RUNTIME DESTINATION lib/quenwix)
  install_engine(lib/quenwix/speech)
  file(CREATE_LINK ../lib/quenwix/quenwix ${PROJECT_BINARY_DIR}/quenwix-link SYMBOLIC)
  install(FILES ${PROJECT_BINARY_DIR}/quenwix-link DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME quenwix)
  install(TARGETS quenwix-shortcut RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/app/linux/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/app/linux/com.quenwix.desktop.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/app/icons/icon.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME quenwix.png)

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER quenwix)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The libraries' packages (GTK, WebKitGTK, libcurl...) from what the binary links.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The engine's own libraries are found beside it, not in a package.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${QUENWIX_ENGINE_DIR})
endif()

include(CPack)
