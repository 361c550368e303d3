// Micro benchmarks of the hot paths: armor in both directions and its
// checksum alone, the JSON writer, key-ring reading, serialising a key into
// armor, the converter, and its verification tokens.
//
// Throughputs are in octets of binary data for armor (what the body decodes
// to or what the encoder is fed) and for the checksum, in octets of JSON text
// for the writer, and in keys for the rest. The keys are of the built-in
// key's shape (see inputs.h), so a key read is five Ed25519 checks plus the
// parsing around them; BM_VerifyCertification gives one check alone for
// comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/inputs.h"
#include "internal/openpgp/armor.h"
#include "internal/openpgp/crc24.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/serialize.h"
#include "internal/openpgp/verify.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/json.h"
#include "internal/service/storage/random.h"
#include "internal/service/storage/random_internal.h"

namespace {

using openpgp::Bytes;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "micro_bench: %s\n", what);
  std::abort();
}

Bytes random_bytes(size_t n) {
  std::mt19937_64 rng(n);
  Bytes b(n);
  for (uint8_t& o : b) o = static_cast<uint8_t>(rng());
  return b;
}

std::string armor(const Bytes& body) {
  openpgp::StringWriter text;
  auto enc = openpgp::ArmorEncoder::open(text, "PGP PUBLIC KEY BLOCK", {}, true);
  require(enc.ok(), "ArmorEncoder::open failed");
  require(enc->write(body).ok() && enc->close().ok(), "armoring failed");
  return text.take();
}

std::vector<openpgp::Entity> read_or_die(std::string_view text) {
  auto keys = openpgp::read_key_ring(openpgp::as_bytes(text));
  require(keys.ok(), "the benchmark's key block does not read");
  return std::move(keys).value();
}

// A block of `count` keys of the built-in shape, each with its own key pairs.
std::string key_block(size_t count) {
  test_support::Block block;
  for (size_t i = 0; i < count; ++i) {
    bench::append_builtin_shape_key(block, "Bench User " + std::to_string(i) + " <user" +
                                               std::to_string(i) + "@bench.example>");
  }
  return block.armored();
}

void BM_ArmorDecode(benchmark::State& state) {
  const Bytes body = random_bytes(static_cast<size_t>(state.range(0)));
  const std::string text = armor(body);
  for (auto _ : state) {
    auto block = openpgp::decode_armor(openpgp::as_bytes(text));
    benchmark::DoNotOptimize(block);
  }
  require(openpgp::decode_armor(openpgp::as_bytes(text))->body == body, "armor round trip");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ArmorDecode)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_ArmorEncode(benchmark::State& state) {
  const Bytes body = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Room made at once, as the converter makes it for a key's text.
    openpgp::StringWriter text;
    text.reserve(openpgp::ArmorEncoder::text_size(body.size(), "PGP PUBLIC KEY BLOCK", true));
    auto enc = openpgp::ArmorEncoder::open(text, "PGP PUBLIC KEY BLOCK", {}, true);
    benchmark::DoNotOptimize(enc->write(body));
    benchmark::DoNotOptimize(enc->close());
    benchmark::DoNotOptimize(text.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ArmorEncode)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20);

// The same encoder fed in packet-sized pieces, as serialize_public feeds it.
void BM_ArmorEncodeSmallWrites(benchmark::State& state) {
  const Bytes body = random_bytes(1 << 20);
  const size_t piece = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    openpgp::StringWriter text;
    auto enc = openpgp::ArmorEncoder::open(text, "PGP PUBLIC KEY BLOCK", {}, true);
    for (size_t at = 0; at < body.size(); at += piece) {
      const size_t n = std::min(piece, body.size() - at);
      benchmark::DoNotOptimize(enc->write(openpgp::ByteSpan(body).subspan(at, n)));
    }
    benchmark::DoNotOptimize(enc->close());
    benchmark::DoNotOptimize(text.text().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ArmorEncodeSmallWrites)->Arg(100)->Arg(1000);

// The armor checksum alone, from a packet header's few octets up to a large
// key block's body.
void BM_Crc24(benchmark::State& state) {
  const Bytes body = random_bytes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(openpgp::crc24_update(openpgp::kCrc24Init, body));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_Crc24)->Arg(5)->Arg(64)->Arg(1 << 10)->Arg(64 << 10);

// time_json writes `records` as JSON in every iteration; throughput counts
// the octets written.
void time_json(benchmark::State& state, const storage::PGPkeyList& records) {
  size_t size = 0;
  for (auto _ : state) {
    std::string json = storage::to_json(records);
    size = json.size();
    benchmark::DoNotOptimize(json.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Records of 64 converted keys: mostly the armored Packet text, which is
// plain ASCII and copied a run at a time.
void BM_JsonWriteRecords(benchmark::State& state) {
  time_json(state, storage::ConverterPgpToService(read_or_die(key_block(64))));
}
BENCHMARK(BM_JsonWriteRecords);

// User-ID names that need work on every few bytes: escapes, multi-byte
// UTF-8, U+2028 and bytes that are not UTF-8.
void BM_JsonWriteEscapedNames(benchmark::State& state) {
  const std::string piece = "J\xC3\xBCrgen \"<j&r>\" \xE2\x80\xA8 \xFF\x01 \xF0\x9F\x94\x91 ";
  storage::PGPkey key;
  key.Fingerprint = std::string(40, 'A');
  for (int i = 0; i < 64; ++i) {
    storage::PGPUid uid;
    for (int j = 0; j < 64; ++j) uid.Name += piece;
    uid.Token = std::string(32, 'f');
    uid.Fingerprint = key.Fingerprint;
    key.Uids.push_back(uid);
  }
  time_json(state, std::vector<storage::PGPkey>{key});
}
BENCHMARK(BM_JsonWriteEscapedNames);

// The built-in key block itself: armor decoding, parsing, five checks.
void BM_ReadBuiltinKey(benchmark::State& state) {
  const std::string text = bench::builtin_key_text();
  require(read_or_die(text).size() == 1, "the built-in block holds one key");
  for (auto _ : state) {
    auto keys = openpgp::read_key_ring(openpgp::as_bytes(text));
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReadBuiltinKey);

// One block of 64 keys of the same shape.
void BM_ReadKeyBlock(benchmark::State& state) {
  const std::string text = key_block(64);
  require(read_or_die(text).size() == 64, "the block holds 64 keys");
  for (auto _ : state) {
    auto keys = openpgp::read_key_ring(openpgp::as_bytes(text));
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 64));
}
BENCHMARK(BM_ReadKeyBlock);

// One certification check of the built-in key's user ID.
void BM_VerifyCertification(benchmark::State& state) {
  const std::vector<openpgp::Entity> keys = read_or_die(bench::builtin_key_text());
  const openpgp::Entity& key = keys[0];
  const openpgp::Identity& id = key.identities[0];
  const openpgp::Signature& sig = id.signatures[*id.self_signature];
  require(openpgp::verify_user_id_signature(key.primary, id.name, sig).ok(),
          "certification checks");
  for (auto _ : state) {
    benchmark::DoNotOptimize(openpgp::verify_user_id_signature(key.primary, id.name, sig));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyCertification);

// serialize_public into an armor encoder, as the converter writes a Packet.
void BM_SerializeArmored(benchmark::State& state) {
  const std::vector<openpgp::Entity> keys = read_or_die(bench::builtin_key_text());
  for (auto _ : state) {
    openpgp::StringWriter text;
    auto enc = openpgp::ArmorEncoder::open(text, "PGP PUBLIC KEY BLOCK", {}, true);
    benchmark::DoNotOptimize(openpgp::serialize_public(keys[0], *enc));
    benchmark::DoNotOptimize(enc->close());
    benchmark::DoNotOptimize(text.text().data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SerializeArmored);

// The converter on the built-in key: armoring, fingerprint text, one user-ID
// record with a token from the kernel's random source.
void BM_ConvertKey(benchmark::State& state) {
  const std::vector<openpgp::Entity> keys = read_or_die(bench::builtin_key_text());
  for (auto _ : state) {
    storage::PGPkeyList records = storage::ConverterPgpToService(keys);
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ConvertKey);

// One verification token, as the converter draws it per user ID: cut from
// the thread's reserve, which the kernel refills 512 bytes at a time.
void BM_NewToken(benchmark::State& state) {
  for (auto _ : state) {
    std::string token = storage::new_token();
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NewToken);

// The same token where the kernel refuses to wipe a reserve on fork: one
// read from the kernel per token.
void BM_NewTokenUnreserved(benchmark::State& state) {
  storage::random_internal::TokenReserve unreserved([](void*, size_t, int) {
    errno = EINVAL;
    return -1;
  });
  require(!unreserved.keeps_bytes(), "the reserve keeps bytes despite the refused advice");
  for (auto _ : state) {
    std::string token = storage::random_internal::new_token_from(unreserved);
    benchmark::DoNotOptimize(token);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_NewTokenUnreserved);

}  // namespace

BENCHMARK_MAIN();
