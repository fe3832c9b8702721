// The end of a fragmented MP4 or MOV: a plain track description is added after the last
// fragment, pointing at the samples where they already are, and the fragmented description and
// the fragments' own tables become free space. No sample is written again, and at every step a
// crash leaves a movie that reads whole.
#pragma once

// `fd` is the movie, open for reading and writing, its trailer written. 0 when it became a plain
// movie; a negative FFmpeg error when it was left fragmented (unchanged when the error came
// before the first change, and readable whole in any case).
int finish_fragmented_movie(int fd);
