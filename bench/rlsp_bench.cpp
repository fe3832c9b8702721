// Throughput of the live connection over loopback TLS with the muxer's 32 KiB writes, against
// the fake ingest server (which parses and checks every frame).
#include <benchmark/benchmark.h>

#include <vector>

#include "LumacapKit/Muxer/rlsp.h"
#include "LumacapKit/Muxer/rlsp_internal.h"
#include "tests/Rlsp/rlsp_test_server.h"

extern "C" {
#include <libavutil/log.h>
}

// Connects once, then times rlsp_write of one block per iteration; a failed connect or write ends
// the run through SkipWithError, so its numbers are not reported as a result.
static void BM_RlspWrite(benchmark::State& state)
{
    av_log_set_level(AV_LOG_ERROR);
    rlsp_test::TestCerts certs;
    rlsp_test::TestServer server(certs.localhost_cert, certs.localhost_key);
    server.set_keep_payloads(false);
    server.set_scripts({{.session = "BenchSession000000000000"}}, {.session = "BenchSession000000000000"});
    rlsp::set_test_config({.port = server.port(), .ca_file = certs.ca_file});
    RLSPContext* rlsp = nullptr;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "headers", "X-Ravo-API-Key: bench\r\n", 0);
    av_dict_set(&opts, "timeout", "3000000", 0);
    if (rlsp_open(&rlsp, "rlsp://localhost/live/bench", nullptr, &opts) < 0) {
        av_dict_free(&opts);
        state.SkipWithError("connect failed");
        return;
    }
    av_dict_free(&opts);
    // The block's size comes from Arg, 32768 bytes here, filled with 0x47.
    const std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x47);
    for (auto _ : state) {
        if (rlsp_write(rlsp, block) < 0) {
            state.SkipWithError("write failed");
            break;
        }
    }
    // Iterations times 32768 bytes gives the reported throughput.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    rlsp_close(&rlsp);
    rlsp::set_test_config({});
}
BENCHMARK(BM_RlspWrite)->Arg(32768)->MinTime(2.0)->UseRealTime();
