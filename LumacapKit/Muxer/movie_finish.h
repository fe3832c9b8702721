// The end of a fragmented MP4 or MOV: a plain track description is added after the last
// fragment, pointing at the samples where they already are, and the fragmented description and
// the fragments' own tables become free space. No sample is written again, and at every step a
// crash leaves a movie that reads whole.
#pragma once

struct MovieFinish {
    int error = 0;  // 0, or a negative FFmpeg error that stopped the finish
    // Readers find the plain description: from the second step on, also when a later step
    // failed (the fragments' tables then stay inside the free space, harmless). When false the
    // movie is left fragmented (unchanged when the error came before the first change).
    bool plain = false;
};

// The steps, each synced before the next: 1. the plain description appended; 2. one free box
// covering the fragmented description and the fragments; 3. the fragments' tables made free
// boxes; 4. the covering box shrunk to the old description.
inline constexpr int kMovieFinishSteps = 4;

// `fd` is the movie, open for reading and writing, its trailer written; it reads whole whatever
// the outcome. `steps` below kMovieFinishSteps stops after that step, as a crash there would
// (for tests).
MovieFinish finish_fragmented_movie(int fd, int steps = kMovieFinishSteps);
