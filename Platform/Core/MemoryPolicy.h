#pragma once

namespace platform {

// Large blocks (pictures, codec and sound buffers) each get their own mapping, given back to the
// system when freed. By default the allocator raises that size limit each time such a block is
// freed, so that later pictures come from its heaps instead, where each session's pictures are
// left behind as free memory the process keeps (about 9 MiB a broadcast). Call once at the start
// of a program that runs one session after another, before its threads start.
void keepLargeBlocksMapped();

}  // namespace platform
