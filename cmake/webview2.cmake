# The WebView2 SDK for the Windows build: the headers of the NuGet package
# Microsoft.Web.WebView2 and its WebView2Loader.dll, which ships beside
# quenwix.exe and is loaded at run time (mingw cannot link the SDK's MSVC
# libraries). scripts/webview2-sdk restores the package into
# ~/.cache/quenwix/webview2-<version>; WEBVIEW2_SDK_DIR names another copy.
#
# Defines, on Windows only:
#   quenwix_webview2      an interface library with the SDK's and our headers
#   WEBVIEW2_LOADER_DLL   the loader for x64
if(NOT WIN32)
  return()
endif()

set(WEBVIEW2_SDK_DIR "" CACHE PATH "The restored Microsoft.Web.WebView2 package (holding build/native)")
if(NOT WEBVIEW2_SDK_DIR)
  if(DEFINED ENV{WEBVIEW2_SDK_DIR})
    set(candidates $ENV{WEBVIEW2_SDK_DIR})
  else()
    if(DEFINED ENV{XDG_CACHE_HOME})
      set(cache $ENV{XDG_CACHE_HOME}/quenwix)
    else()
      set(cache $ENV{HOME}/.cache/quenwix)
    endif()
    file(GLOB candidates LIST_DIRECTORIES true ${cache}/webview2-*)
    list(SORT candidates COMPARE NATURAL ORDER DESCENDING)
  endif()
  foreach(candidate ${candidates})
    if(EXISTS ${candidate}/build/native/include/WebView2.h)
      set(WEBVIEW2_SDK_DIR ${candidate} CACHE PATH "The restored Microsoft.Web.WebView2 package" FORCE)
      break()
    endif()
  endforeach()
endif()

if(NOT EXISTS ${WEBVIEW2_SDK_DIR}/build/native/include/WebView2.h)
  message(FATAL_ERROR "The WebView2 SDK was not found (WEBVIEW2_SDK_DIR=\"${WEBVIEW2_SDK_DIR}\"). "
                      "Restore it with scripts/webview2-sdk, or point WEBVIEW2_SDK_DIR at a copy of the "
                      "Microsoft.Web.WebView2 package.")
endif()
set(WEBVIEW2_LOADER_DLL ${WEBVIEW2_SDK_DIR}/build/native/x64/WebView2Loader.dll)
message(STATUS "WebView2 SDK: ${WEBVIEW2_SDK_DIR}")

add_library(quenwix_webview2 INTERFACE)
# SYSTEM: the SDK's header is not ours to keep free of warnings.
target_include_directories(quenwix_webview2 SYSTEM INTERFACE ${WEBVIEW2_SDK_DIR}/build/native/include)
if(MINGW)
  # The few Windows SDK headers that WebView2.h includes and mingw-w64 lacks.
  target_include_directories(quenwix_webview2 SYSTEM INTERFACE ${PROJECT_SOURCE_DIR}/shell/src/win32/compat)
endif()
