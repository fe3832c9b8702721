// Built with the session screen's tests: the screen's public headers keep FFmpeg's headers out of
// every screen that includes them.
#include "Lumacap/Screens/Session/BroadcastViewController.h"
#include "Lumacap/Screens/Session/SessionServices.h"

#if defined(AVFORMAT_AVFORMAT_H) || defined(AVCODEC_AVCODEC_H) || defined(AVUTIL_AVUTIL_H)
#error "FFmpeg's headers reach the screens through the session screen's headers"
#endif
