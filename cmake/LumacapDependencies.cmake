# Outside libraries, all from Debian packages (scripts/setup.sh installs them).

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libavfilter libavdevice libswscale libswresample)
find_package(OpenSSL 3 REQUIRED)
if(LUMACAP_BUILD_TESTS OR LUMACAP_FUZZ)
  find_package(GTest REQUIRED)
endif()
