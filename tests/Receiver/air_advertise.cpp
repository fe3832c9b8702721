// air_advertise NAME: runs a receiver named NAME (MAC 01:02:03:04:05:FE, a fresh key) until its
// standard input closes; prints "control port N" once it listens.
#include "LumacapKit/Receiver/air.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s NAME\n", argv[0]);
        return 2;
    }
    const uint8_t mac[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xFE};
    auto key = air_generate_private_key();
    Air* air = key ? air_start(mac, argv[1], 854, 480, 30, 0, 0, *key) : nullptr;
    if (!air)
        return 1;
    while (air_get_control_port(air) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    printf("control port %u\n", air_get_control_port(air));
    fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    air_stop(&air);
    return 0;
}
