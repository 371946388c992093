// Seal and open throughput of the SSH packet layer for 32 KiB packets.
// Compare with `openssl speed -evp <cipher> -bytes 32768` and
// `openssl speed -hmac <digest> -bytes 32768` on the same machine: the
// combined rate of the two primitives is 1 / (1/cipher + 1/MAC).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ssh/packet_layer.h"
#include "tests/ssh/ssh_test_support.h"

namespace ornix {
namespace {

constexpr uint32_t kPayload = 32768;  // message type + body

using test::Bytes;
using Side = test::PacketEnd;

DirectionKeys* makeKeys(const char* cipherName, const char* macName) {
  Bytes material(40);
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i * 7 + 1);
  return test::makeDirectionKeys(cipherName, macName, false, material, material, material);
}

void sendNewKeys(Side& side) {
  packetBegin(&side.packets, SshMsgNewKeys);
  packetSend(&side.links);
}

void sendPayload(Side& side, const Bytes& body) {
  packetBegin(&side.packets, 94);
  packetPutBytes(&side.packets, body.data(), static_cast<uint32_t>(body.size()));
  packetSend(&side.links);
}

void BM_Seal(benchmark::State& state, const char* cipher, const char* mac) {
  Side sender;
  sender.derived.outgoing = makeKeys(cipher, mac);
  sendNewKeys(sender);
  wireClear(&sender.packets.output);
  Bytes body(kPayload - 1, 'x');
  for (auto _ : state) {
    sendPayload(sender, body);
    benchmark::DoNotOptimize(wirePtr(&sender.packets.output));
    wireClear(&sender.packets.output);
  }
  if (sender.packets.sendFailed) state.SkipWithError("sealing failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

void BM_Open(benchmark::State& state, const char* cipher, const char* mac) {
  // A batch of sealed packets, opened in turn by a receiver that is rebuilt
  // (outside the timing) whenever the batch has been used up.
  constexpr int kBatch = 32;  // 1 MiB: stays in cache like freshly received data
  Side sender;
  sender.derived.outgoing = makeKeys(cipher, mac);
  sendNewKeys(sender);
  Bytes newKeys = sender.takeOutput();
  std::vector<Bytes> batch;
  Bytes body(kPayload - 1, 'y');
  for (int i = 0; i < kBatch; ++i) {
    sendPayload(sender, body);
    batch.push_back(sender.takeOutput());
  }
  auto fresh = [&] {
    auto side = std::make_unique<Side>();
    side->derived.incoming = makeKeys(cipher, mac);
    wirePutBytes(&side->packets.input, newKeys.data(), static_cast<uint32_t>(newKeys.size()));
    packetNextMessage(&side->links);
    return side;
  };
  std::unique_ptr<Side> receiver = fresh();
  int next = 0;
  bool ok = true;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      receiver = fresh();
      next = 0;
      state.ResumeTiming();
    }
    const Bytes& sealed = batch[next++];
    wirePutBytes(&receiver->packets.input, sealed.data(), static_cast<uint32_t>(sealed.size()));
    ok = ok && packetNextMessage(&receiver->links) == 94;
  }
  if (!ok) state.SkipWithError("opening failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

BENCHMARK_CAPTURE(BM_Seal, aes128_ctr_hmac_sha1, "aes128-ctr", "hmac-sha1");
BENCHMARK_CAPTURE(BM_Open, aes128_ctr_hmac_sha1, "aes128-ctr", "hmac-sha1");
BENCHMARK_CAPTURE(BM_Seal, aes256_ctr_hmac_sha1, "aes256-ctr", "hmac-sha1");
BENCHMARK_CAPTURE(BM_Open, aes256_ctr_hmac_sha1, "aes256-ctr", "hmac-sha1");
BENCHMARK_CAPTURE(BM_Seal, aes128_cbc_hmac_md5, "aes128-cbc", "hmac-md5");
BENCHMARK_CAPTURE(BM_Open, aes128_cbc_hmac_md5, "aes128-cbc", "hmac-md5");

}  // namespace
}  // namespace ornix

BENCHMARK_MAIN();
