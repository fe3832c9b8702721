// Runs a handler on a serial queue whenever a file that another writer is filling has grown,
// so that a reader can follow it: the stand-in for a dispatch read source on a regular file.
#pragma once

#include <memory>

#include "Platform/Core/Dispatch.h"

namespace platform {

class FileReadSource {
public:
    // Watches `fd` (not owned; it must stay open until the source is cancelled). The handler
    // runs on `queue`, never twice at once and never after cancel() has returned on that
    // queue; `queue` must outlive the source.
    FileReadSource(int fd, SerialQueue& queue, Task handler);
    // Cancels.
    ~FileReadSource();
    FileReadSource(const FileReadSource&) = delete;
    FileReadSource& operator=(const FileReadSource&) = delete;

    // Starts watching; the handler runs at once when the file already holds bytes.
    void resume();
    // Stops watching; a handler already queued does not run.
    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
