// The driver's run: parses the command line, starts the receiver, waits for a phone to mirror,
// records with RVRecorder until Ctrl-C (SIGINT, SIGTERM, SIGHUP), until mirroring ends or until the
// recorder gives up, and always lets the recorder finish its output before the receiver stops.
#pragma once

namespace lumacap_record {

// The program's exit status: 0 when the output was finished, 1 when the run failed or was cut
// short by an error (or its movie plays but stays fragmented), 2 for bad arguments.
[[nodiscard]] int runDriver(int argc, char** argv);

}  // namespace lumacap_record
