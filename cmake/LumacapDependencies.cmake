# Outside libraries, all from Debian packages (scripts/setup.sh installs them).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libavfilter libavdevice libswscale libswresample)
find_package(OpenSSL 3 REQUIRED)
if(LUMACAP_BUILD_TESTS OR LUMACAP_FUZZ)
  find_package(GTest REQUIRED)
endif()

# The desktop app and its services (Qt 6.4). The fuzz build has no use for them.
if(NOT LUMACAP_FUZZ)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Network DBus WebSockets Multimedia MultimediaWidgets)
  find_package(Qt6Keychain REQUIRED)
  if(LUMACAP_BUILD_TESTS)
    find_package(Qt6 6.4 REQUIRED COMPONENTS Test)
  endif()
  set(LUMACAP_BUILD_APP ON)
else()
  set(LUMACAP_BUILD_APP OFF)
endif()
