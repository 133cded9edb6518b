// Building and framing one "URLSubReq" for 1,000 URLs: the steps the
// subscription handler takes for each listing (the list from the store, the
// datagram fit check, the compact JSON text and the message frame).
#include "BenchCommon.h"
#include "protocol/JsonText.h"
#include "protocol/KestrumClientMsgHandler.h"
#include "protocol/URLCache.h"
#include "transport/KwTxMessage.h"

#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <utility>

namespace
{

// What the subscription timer builds and sends: the request document, then
// the message framing it (as the handler frames it, minus the socket).
std::unique_ptr<CKwTxMessage> BuildURLSubReq(CURLCache& cache)
{
    const Json::Value request = CKestrumClientMsgHandler::BuildURLSubReq(cache);
    const std::string text = WriteCompactJson(request);
    const unsigned bodyLen = static_cast<unsigned>(text.size() + 1);
    auto msg = std::make_unique<CKwTxMessage>(MSG_Json, 1, 1, 1, bodyLen, text.c_str());
    msg->SetSendLen(bodyLen + KW_HEADER_SIZE);
    return msg;
}

void BM_URLSubReq(benchmark::State& state)
{
    CURLCache cache(nullptr);
    for (int i = 0; i < state.range(0); ++i)
        cache.AddRequest(BenchURL(static_cast<unsigned>(i)), "4242");
    unsigned bytes = 0;
    for (auto _ : state)
    {
        auto msg = BuildURLSubReq(cache);
        bytes = msg->GetSendLen();
        benchmark::DoNotOptimize(msg);
    }
    state.counters["datagram_bytes"] = bytes;
}
BENCHMARK(BM_URLSubReq)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
