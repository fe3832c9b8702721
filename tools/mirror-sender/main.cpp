// mirror-sender [--name NAME] [--timeout SECONDS] [--video WxH [--frames N] [--fps F] [--fast]
//               [--jitter MS]] [--sound FRAMES] | HOST PORT
// Finds a receiver (by DNS-SD, or at HOST PORT), runs the control dialogue and prints what it
// learnt; with --video it streams N frames of generated H.264 instead (in real time, each frame
// up to MS late with its time stamp unchanged, or as fast as the receiver takes them); --sound sets up only a
// mirrored-sound stream and sends that many silent frames. Exits 0 when the dialogue completed.
#include "tools/mirror-sender/MirrorSender.h"
#include "tools/mirror-sender/MirrorSenderSound.h"
#include "tools/mirror-sender/MirrorSenderVideo.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    std::string name;
    int timeoutSeconds = 10;
    int soundFrames = -1;
    std::optional<mirror_sender::Endpoint> receiver;
    std::optional<mirror_sender::ClipOptions> video;
    bool fast = false;
    int jitterMs = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--name") && i + 1 < argc) {
            name = argv[++i];
        } else if (!strcmp(argv[i], "--timeout") && i + 1 < argc) {
            timeoutSeconds = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--video") && i + 1 < argc) {
            video.emplace();
            if (sscanf(argv[++i], "%dx%d", &video->width, &video->height) != 2)
                video.reset();
        } else if (!strcmp(argv[i], "--frames") && i + 1 < argc && video) {
            video->frames = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--fps") && i + 1 < argc && video) {
            video->fps = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--fast")) {
            fast = true;
        } else if (!strcmp(argv[i], "--jitter") && i + 1 < argc && video) {
            jitterMs = atoi(argv[++i]);
        } else if (!strcmp(argv[i], "--sound") && i + 1 < argc) {
            soundFrames = atoi(argv[++i]);
        } else if (i + 1 < argc && argv[i][0] != '-') {
            receiver = mirror_sender::Endpoint{argv[i], static_cast<uint16_t>(atoi(argv[i + 1])), {}};
            ++i;
        } else {
            fprintf(stderr,
                    "usage: %s [--name NAME] [--timeout SECONDS] [--video WxH [--frames N] [--fps F] [--fast] "
                    "[--jitter MS]] [--sound FRAMES] | HOST PORT\n",
                    argv[0]);
            return 2;
        }
    }
    if (!receiver) {
        receiver = mirror_sender::discover(name, std::chrono::seconds(timeoutSeconds));
        if (!receiver) {
            fprintf(stderr, "no receiver found\n");
            return 1;
        }
        printf("found \"%s\" at %s:%u\n", receiver->name.c_str(), receiver->host.c_str(), receiver->port);
    }
    std::string error;
    if (video)
        return mirror_sender::streamVideo(*receiver, *video, !fast, std::chrono::milliseconds(std::max(0, jitterMs)))
                   ? 0
                   : 1;
    if (soundFrames >= 0) {
        if (!mirror_sender::runSoundDialogue(*receiver, soundFrames, &error)) {
            fprintf(stderr, "sound dialogue failed: %s\n", error.c_str());
            return 1;
        }
        printf("sent %d silent sound frames\n", soundFrames);
        return 0;
    }
    auto result = mirror_sender::runDialogue(*receiver, "Lumacap,1", &error);
    if (!result) {
        fprintf(stderr, "dialogue failed: %s\n", error.c_str());
        return 1;
    }
    printf("receiver \"%s\" offers %lldx%lld at %lld fps\n", result->info.name.c_str(),
           static_cast<long long>(result->info.width), static_cast<long long>(result->info.height),
           static_cast<long long>(result->info.maxFps));
    printf("mirror data port %llu\n", static_cast<unsigned long long>(result->mirror.dataPort));
    printf("sound data port %llu control port %llu\n", static_cast<unsigned long long>(result->sound.dataPort),
           static_cast<unsigned long long>(result->sound.controlPort));
    printf("timing requests %zu\n", result->ntpRequests);
    return 0;
}
