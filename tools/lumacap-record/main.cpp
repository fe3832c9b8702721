// lumacap-record: starts the receiver, waits for a phone to mirror and records what it mirrors
// until Ctrl-C or until mirroring ends. `lumacap-record --help` explains the flags.
#include "tools/lumacap-record/RecordDriver.h"

int main(int argc, char** argv)
{
    return lumacap_record::runDriver(argc, argv);
}
