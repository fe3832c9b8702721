# The recorder classes at the top of the kit.
target_sources(LumacapKit PRIVATE
  MirroringWatch.cpp
  RVAudioMixer.cpp
  RVAudioRecorder.cpp
  RVMuxer.cpp
  RVMuxerFFmpeg.cpp
  RVRecorder.cpp
  RVRecorderError.cpp
  RVVideoRecorder.cpp
  SourceLoop.cpp)
