// lumacap-record for the live-upload tests: the same driver, with the live connection pointed
// at a test server through the test-only settings (its port and CA file from the environment).
#include "LumacapKit/Muxer/rlsp_internal.h"
#include "tools/lumacap-record/RecordDriver.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const char* port = getenv("LUMACAP_TEST_RLSP_PORT");
    const char* ca = getenv("LUMACAP_TEST_RLSP_CA");
    const char* replyDeadline = getenv("LUMACAP_TEST_RLSP_REPLY_DEADLINE_MS");
    if (port && ca)
        rlsp::set_test_config({std::atoi(port), ca, std::chrono::milliseconds(10),
                               std::chrono::milliseconds(replyDeadline ? std::atoll(replyDeadline) : 10000)});
    return lumacap_record::runDriver(argc, argv);
}
