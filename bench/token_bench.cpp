// Token library benchmark against a virtual key service started for this run.
//
// Reference: one bare device command on an open session (a GET CHALLENGE round trip),
// and one connection with one command. Measured: KavraT_GetDeviceInfo and
// KavraT_ReadObjectEx over 46 stored objects. The device commands per call are counted
// from the library's own trace in a separate, untimed pass.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "arx/arxtrace.h"
#include "device/kavra_socket.h"
#include "kavra/test/keysim_fixture.h"
#include "kavra/token_api.h"

namespace {

kavra::test::KeySim* g_sim = nullptr;
uint32_t g_slot = 0;

// Device commands one call sends, counted from the trace's "Send Data" dumps.
template <class Call>
long CountCommands(Call call) {
    const std::string log = g_sim->runtimeDir() + "/bench-trace.log";
    std::remove(log.c_str());
    const char* oldFile = Kavra::g_TokenTrace.GetFile();
    const uint32_t oldLevel = Kavra::g_TokenTrace.GetLevel();
    Kavra::g_TokenTrace.SetFile(log.c_str());
    Kavra::g_TokenTrace.SetLevel(3);
    call();
    Kavra::g_TokenTrace.SetLevel(oldLevel);
    Kavra::g_TokenTrace.SetFile(oldFile);
    std::ifstream in(log);
    std::string line;
    long n = 0;
    while (std::getline(in, line))
        if (line.find("Send Data to Slot id") != std::string::npos) ++n;
    return n;
}

void BM_Reference_CommandOnOpenSession(benchmark::State& state) {
    Kavra::CKavraSocketIns session;
    Kavra::CSlotAutoConnectAndLock connection(session, g_slot);
    const uint8_t challenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    for (auto _ : state) benchmark::DoNotOptimize(session.Execute(challenge, sizeof(challenge)));
    state.counters["commands"] = 1;
}

void BM_Reference_ConnectAndOneCommand(benchmark::State& state) {
    uint8_t random[8];
    for (auto _ : state) benchmark::DoNotOptimize(KavraT_GetRandBytes(g_slot, random, sizeof(random)));
    state.counters["commands"] = 1;
}

void BM_GetDeviceInfo(benchmark::State& state) {
    _S_DEV_CONFIG config{};
    state.counters["commands"] =
        static_cast<double>(CountCommands([&] { KavraT_GetDeviceInfo(g_slot, 0, &config); }));
    for (auto _ : state) {
        if (KavraT_GetDeviceInfo(g_slot, 0, &config) != 0) state.SkipWithError("KavraT_GetDeviceInfo failed");
    }
}

void BM_ReadObjectEx46(benchmark::State& state) {
    std::vector<uint8_t> buffer(KAVRA_READ_OBJECTS_MAX);
    uint32_t length = 0;
    state.counters["commands"] =
        static_cast<double>(CountCommands([&] { KavraT_ReadObjectEx(g_slot, 3, buffer.data(), &length); }));
    for (auto _ : state) {
        if (KavraT_ReadObjectEx(g_slot, 3, buffer.data(), &length) != 0) state.SkipWithError("read failed");
    }
    state.counters["bytes"] = length;
}

}  // namespace

BENCHMARK(BM_Reference_CommandOnOpenSession);
BENCHMARK(BM_Reference_ConnectAndOneCommand);
BENCHMARK(BM_GetDeviceInfo);
BENCHMARK(BM_ReadObjectEx46);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto sim = std::make_unique<kavra::test::KeySim>();
    g_sim = sim.get();
    g_slot = sim->createAndInsert();
    // 46 objects of 600 bytes, alternating private and public: three blocks each.
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    for (uint32_t i = 0; i < KAVRA_MAX_OBJECTS; ++i) {
        uint32_t id = 0;
        if (KavraT_CreateObject(g_slot, 1 + i % 2, &id, data.data(), static_cast<uint32_t>(data.size()), 0) != 0) {
            std::fprintf(stderr, "could not create object %u\n", i + 1);
            return 1;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
