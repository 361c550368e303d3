// cost: how the time and memory of reading and converting one hostile input
// grow with its size.
//
//   cost [--repeat R] CASE SIZE
//
// builds the input of CASE at SIZE in memory, then runs the phase the server
// runs on an upload, R times (default 3): the key-ring read, the converter,
// the JSON text. It prints one tab-separated line:
//
//   case size input_octets keys read_s convert_s json_s total_s peak_heap json_octets
//   read_peak convert_peak json_peak
//
// The times are the best of the R runs. peak_heap is the largest amount of
// heap the phase held at once beyond what was live when it started (the
// input, the key pairs it was made with), measured in the first run: every
// plain operator new (the library has no over-aligned types) and every
// OpenSSL allocation of this process is counted with its usable size. The
// peak of each phase is given too, counted from the same starting point, so
// what the earlier phases left is part of it. A resident-set figure would
// not do here: building the input needs more memory than reading it in
// several cases, and ru_maxrss only ever grows.
//
// After the phase the result is checked against what the input holds (the
// number of keys, user IDs, subkeys or signatures the reader must keep); a
// mismatch is reported and the exit status is 1, so small sizes make a test.
// Sizes are counts, or octets with an optional Ki or Mi suffix. Allocations
// of 128 KiB and more are always fresh pages (see main), so a run at any size
// pays the kernel's page cost as the one-shot command does.
#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench/inputs.h"
#include "internal/openpgp/keyring.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/json.h"

// ---- Heap accounting -------------------------------------------------------
// The process is single-threaded, so plain counters do.
namespace heap {

size_t live = 0;
size_t peak = 0;

void* track(void* p) {
  if (p) {
    live += malloc_usable_size(p);
    if (live > peak) peak = live;
  }
  return p;
}

void untrack(void* p) {
  if (p) live -= malloc_usable_size(p);
}

void* allocate(size_t n) {
  void* p = track(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) {
  untrack(p);
  std::free(p);
}

void* openssl_malloc(size_t n, const char*, int) { return track(std::malloc(n)); }

void* openssl_realloc(void* p, size_t n, const char*, int) {
  untrack(p);
  void* q = std::realloc(p, n);
  if (!q && n != 0) {
    track(p);  // the old block is still there
    return nullptr;
  }
  return track(q);
}

void openssl_free(void* p, const char*, int) { release(p); }

}  // namespace heap

void* operator new(size_t n) { return heap::allocate(n); }
void* operator new[](size_t n) { return heap::allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return heap::track(std::malloc(n ? n : 1));
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return heap::track(std::malloc(n ? n : 1));
}
void operator delete(void* p) noexcept { heap::release(p); }
void operator delete[](void* p) noexcept { heap::release(p); }
void operator delete(void* p, size_t) noexcept { heap::release(p); }
void operator delete[](void* p, size_t) noexcept { heap::release(p); }

namespace {

using openpgp::Bytes;
using openpgp::Entity;
using test_support::Block;
using test_support::kBaseTime;
using test_support::KeyKind;
using test_support::SigOptions;
using test_support::TestKey;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "cost: %s\n", why.c_str());
  std::exit(2);
}

// Input is what the reader is given, and how the result must look.
struct Input {
  std::string armored;  // read with read_key_ring when not empty
  Bytes packets;        // else read with read_key_ring_packets
  // check returns what is wrong with the keys read, or nothing.
  std::function<std::string(const std::vector<Entity>&)> check;
};

std::string expect_count(const char* what, size_t got, size_t want) {
  if (got == want) return {};
  return std::string(what) + ": got " + std::to_string(got) + ", want " + std::to_string(want);
}

// expect_shape checks the count of keys, and the user IDs and subkeys of the
// last key.
std::string expect_shape(const std::vector<Entity>& keys, size_t n_keys, size_t n_uids,
                         size_t n_subkeys) {
  std::string wrong = expect_count("keys", keys.size(), n_keys);
  if (!wrong.empty() || keys.empty()) return wrong;
  wrong = expect_count("user IDs", keys.back().identities.size(), n_uids);
  if (!wrong.empty()) return wrong;
  return expect_count("subkeys", keys.back().subkeys.size(), n_subkeys);
}

Input from_block(const Block& block, std::function<std::string(const std::vector<Entity>&)> check) {
  return Input{{}, block.bytes(), std::move(check)};
}

// A key with one self-certified user ID.
Block one_user_key(const TestKey& primary, std::string_view uid) {
  Block block;
  block.key(primary).uid(uid).sig(test_support::certify(primary, primary, uid));
  return block;
}

constexpr std::string_view kUid = "Flood Target <target@bench.example>";

// N certifications of one user ID by other keys. They are held, not
// checked, so 64 signers made once are enough; each certification is a real
// one over the user ID.
Input certifications(size_t n) {
  const TestKey primary = TestKey::make(KeyKind::kEdDsaLegacy);
  std::vector<Bytes> certs;
  for (int i = 0; i < 64; ++i) {
    const TestKey signer = TestKey::make(KeyKind::kEd25519);
    certs.push_back(test_support::certify(signer, primary, kUid, {}, openpgp::kSigGenericCert));
  }
  Block block = one_user_key(primary, kUid);
  for (size_t i = 0; i < n; ++i) block.sig(certs[i % certs.size()]);
  return from_block(block, [n](const std::vector<Entity>& keys) {
    std::string wrong = expect_shape(keys, 1, 1, 0);
    if (!wrong.empty()) return wrong;
    return expect_count("signatures of the user ID", keys[0].identities[0].signatures.size(),
                        n + 1);
  });
}

// N distinct user IDs, each with its self-certification.
Input user_ids(size_t n) {
  const TestKey primary = TestKey::make(KeyKind::kEdDsaLegacy);
  Block block;
  block.key(primary);
  for (size_t i = 0; i < n; ++i) {
    const std::string uid =
        "User " + std::to_string(i) + " <user" + std::to_string(i) + "@bench.example>";
    block.uid(uid).sig(test_support::certify(primary, primary, uid));
  }
  return from_block(block,
                    [n](const std::vector<Entity>& keys) { return expect_shape(keys, 1, n, 0); });
}

// N authentication subkeys, each with its binding.
Input subkeys(size_t n) {
  const TestKey primary = TestKey::make(KeyKind::kEdDsaLegacy);
  Block block = one_user_key(primary, kUid);
  for (size_t i = 0; i < n; ++i) {
    const TestKey sub = TestKey::make(KeyKind::kEdDsaLegacy);
    block.subkey(sub).sig(test_support::bind(primary, sub, 0x20));
  }
  return from_block(block,
                    [n](const std::vector<Entity>& keys) { return expect_shape(keys, 1, 1, n); });
}

// One self-certified user ID of `octets` octets, an address at its end.
Input long_user_id(size_t octets) {
  const std::string tail = " <long@bench.example>";
  if (octets < tail.size() + 1)
    die("long_user_id needs at least " + std::to_string(tail.size() + 1) + " octets");
  const std::string uid = std::string(octets - tail.size(), 'x') + tail;
  const TestKey primary = TestKey::make(KeyKind::kEdDsaLegacy);
  return from_block(one_user_key(primary, uid), [octets](const std::vector<Entity>& keys) {
    std::string wrong = expect_shape(keys, 1, 1, 0);
    if (!wrong.empty()) return wrong;
    return expect_count("user ID octets", keys[0].identities[0].name.size(), octets);
  });
}

// certification_with_area adds to a sound one-user key a version 6
// certification by another key whose hashed or unhashed area holds
// `subpackets`. Only version 6 has room for a large area (four-octet area
// lengths); the certification is held unchecked, as any other key's is.
Input certification_with_area(std::vector<test_support::RawSubpacket> subpackets, bool hashed,
                              std::function<std::string(const openpgp::Signature&)> check_sig) {
  const TestKey primary = TestKey::make(KeyKind::kEdDsaLegacy);
  const TestKey signer = TestKey::make(KeyKind::kEd25519, 6);
  SigOptions options;
  (hashed ? options.hashed : options.unhashed) = std::move(subpackets);
  Block block = one_user_key(primary, kUid);
  block.sig(test_support::certify(signer, primary, kUid, options, openpgp::kSigGenericCert));
  return from_block(block, [check_sig](const std::vector<Entity>& keys) {
    std::string wrong = expect_shape(keys, 1, 1, 0);
    if (!wrong.empty()) return wrong;
    const auto& sigs = keys[0].identities[0].signatures;
    wrong = expect_count("signatures of the user ID", sigs.size(), 2);
    return wrong.empty() ? check_sig(sigs[1]) : wrong;
  });
}

// A hashed area of about `octets` octets: one private-use subpacket (type
// 101, not critical) that the reader passes over.
Input hashed_area(size_t octets) {
  test_support::RawSubpacket big{101, Bytes(octets, 'n'), false};
  return certification_with_area({std::move(big)}, true, [octets](const openpgp::Signature& sig) {
    if (sig.hashed_part.size() < octets) return std::string("hashed part shorter than the input's");
    return std::string();
  });
}

// An unhashed area of `octets` octets of empty private-use subpackets (two
// octets each): the reader keeps every unhashed subpacket.
Input unhashed_subpackets(size_t octets) {
  const size_t n = octets / 2;
  std::vector<test_support::RawSubpacket> subs(n, test_support::RawSubpacket{101, {}, false});
  return certification_with_area(std::move(subs), false, [n](const openpgp::Signature& sig) {
    // The builder puts nothing else in a version 6 unhashed area.
    size_t count = 0;
    openpgp::SubpacketReader subpackets(sig.unhashed_area);
    openpgp::SubpacketView sub;
    while (subpackets.next(&sub).value()) ++count;
    return expect_count("unhashed subpackets", count, n);
  });
}

// The same user-ID text N times, each with its own self-certification, one
// second newer each time: the reader keeps one user ID, the last one read.
Input same_user_id(size_t n) {
  const TestKey primary = TestKey::make(KeyKind::kEdDsaLegacy);
  Block block;
  block.key(primary);
  for (size_t i = 0; i < n; ++i) {
    SigOptions options;
    options.created = kBaseTime + static_cast<uint32_t>(i);
    block.uid(kUid).sig(test_support::certify(primary, primary, kUid, options));
  }
  return from_block(block, [n](const std::vector<Entity>& keys) {
    std::string wrong = expect_shape(keys, 1, 1, 0);
    if (!wrong.empty()) return wrong;
    const openpgp::Identity& id = keys[0].identities[0];
    wrong = expect_count("signatures of the user ID", id.signatures.size(), 1);
    if (!wrong.empty()) return wrong;
    return expect_count("creation time of the kept certification", id.signatures[0].created,
                        kBaseTime + n - 1);
  });
}

// N keys that are dropped (their only user ID has a self-certification that
// does not verify, so each costs a signature check), then one sound key of
// the built-in shape. The dropped key is one key repeated: the reader keeps
// nothing of a dropped key, so sharing bytes changes nothing.
Input dropped_keys(size_t n) {
  const TestKey bad = TestKey::make(KeyKind::kEdDsaLegacy);
  SigOptions broken;
  broken.flip_value = true;
  Block one_bad;
  one_bad.key(bad).uid(kUid).sig(test_support::certify(bad, bad, kUid, broken));
  Block block;
  for (size_t i = 0; i < n; ++i) block.append(one_bad);
  bench::append_builtin_shape_key(block, kUid);
  return from_block(block,
                    [](const std::vector<Entity>& keys) { return expect_shape(keys, 1, 1, 3); });
}

// One armored block of about `octets` octets of keys of the built-in shape,
// each with key pairs of its own.
Input key_block(size_t octets) {
  // An armor line of 64 characters and its line feed carry 48 octets.
  const size_t binary = octets / 65 * 48;
  Block block;
  size_t n = 0;
  while (block.bytes().size() < binary || n == 0) {
    bench::append_builtin_shape_key(block, "Block User " + std::to_string(n) + " <user" +
                                               std::to_string(n) + "@bench.example>");
    ++n;
  }
  Input input{block.armored(), {}, nullptr};
  input.check = [n](const std::vector<Entity>& keys) {
    std::string wrong = expect_count("keys", keys.size(), n);
    if (!wrong.empty()) return wrong;
    for (const Entity& key : keys) {
      if (key.identities.size() != 1 || key.subkeys.size() != 3) {
        return std::string("a key lost a user ID or a subkey");
      }
    }
    return std::string();
  };
  return input;
}

struct Case {
  const char* name;
  Input (*build)(size_t);
};

constexpr Case kCases[] = {
    {"certifications", certifications},
    {"user_ids", user_ids},
    {"subkeys", subkeys},
    {"long_user_id", long_user_id},
    {"hashed_area", hashed_area},
    {"unhashed_subpackets", unhashed_subpackets},
    {"same_user_id", same_user_id},
    {"dropped_keys", dropped_keys},
    {"key_block", key_block},
};

size_t parse_size(std::string_view text) {
  size_t unit = 1;
  if (text.ends_with("Mi")) {
    unit = size_t{1} << 20;
    text.remove_suffix(2);
  } else if (text.ends_with("Ki")) {
    unit = size_t{1} << 10;
    text.remove_suffix(2);
  }
  size_t value = 0;
  if (text.empty()) die("size missing");
  for (char c : text) {
    if (c < '0' || c > '9') die("size is not a number: " + std::string(text));
    value = value * 10 + static_cast<size_t>(c - '0');
  }
  return value * unit;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Run {
  double read = 0, convert = 0, json = 0;
  size_t peak = 0;
  size_t phase_peak[3] = {0, 0, 0};  // read, convert, json
  size_t keys = 0;
  size_t json_octets = 0;
  std::string wrong;
};

Run run_once(const Input& input) {
  Run run;
  const size_t baseline = heap::live;
  auto start_phase = [&] {
    heap::peak = heap::live;
    return std::chrono::steady_clock::now();
  };
  {
    auto start = start_phase();
    openpgp::Result<std::vector<Entity>> keys =
        input.armored.empty() ? openpgp::read_key_ring_packets(input.packets)
                              : openpgp::read_key_ring(openpgp::as_bytes(input.armored));
    run.read = seconds_since(start);
    run.phase_peak[0] = heap::peak - baseline;
    if (!keys) {
      run.wrong = "the read failed: " + keys.error().text;
      return run;
    }
    start = start_phase();
    storage::PGPkeyList records = storage::ConverterPgpToService(*keys);
    run.convert = seconds_since(start);
    run.phase_peak[1] = heap::peak - baseline;
    start = start_phase();
    std::string json = storage::to_json(records);
    run.json = seconds_since(start);
    run.phase_peak[2] = heap::peak - baseline;
    run.peak = *std::max_element(std::begin(run.phase_peak), std::end(run.phase_peak));
    run.keys = keys->size();
    run.json_octets = json.size();
    run.wrong = input.check(*keys);
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  // Fixed thresholds: every large block comes fresh from the kernel and goes
  // back when freed, in every run and at every size, as in the one-shot
  // command. With glibc's default the threshold rises after the first large
  // free, so repeated small runs would reuse warm memory and large ones not.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  // Before anything else has made OpenSSL allocate.
  if (CRYPTO_set_mem_functions(heap::openssl_malloc, heap::openssl_realloc, heap::openssl_free) !=
      1) {
    die("cannot count OpenSSL's allocations");
  }
  int repeat = 3;
  int arg = 1;
  if (argc > 2 && std::string_view(argv[1]) == "--repeat") {
    repeat = std::atoi(argv[2]);
    arg = 3;
  }
  if (argc - arg != 2 || repeat < 1) {
    std::fprintf(stderr, "usage: cost [--repeat R] CASE SIZE\ncases:");
    for (const Case& c : kCases) std::fprintf(stderr, " %s", c.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::string_view name = argv[arg];
  const Case* chosen = nullptr;
  for (const Case& c : kCases) {
    if (name == c.name) chosen = &c;
  }
  if (!chosen) die("unknown case: " + std::string(name));
  const size_t size = parse_size(argv[arg + 1]);

  const Input input = chosen->build(size);
  const size_t input_octets = input.armored.empty() ? input.packets.size() : input.armored.size();

  Run best;
  for (int i = 0; i < repeat; ++i) {
    Run run = run_once(input);
    if (!run.wrong.empty()) {
      std::fprintf(stderr, "cost: %s %s: %s\n", chosen->name, argv[arg + 1], run.wrong.c_str());
      return 1;
    }
    if (i == 0) {
      best = run;
    } else if (run.read + run.convert + run.json < best.read + best.convert + best.json) {
      // Times from the fastest run; the heap figures stay those of the first.
      best.read = run.read;
      best.convert = run.convert;
      best.json = run.json;
    }
  }
  std::printf("%s\t%zu\t%zu\t%zu\t%.6f\t%.6f\t%.6f\t%.6f\t%zu\t%zu\t%zu\t%zu\t%zu\n", chosen->name,
              size, input_octets, best.keys, best.read, best.convert, best.json,
              best.read + best.convert + best.json, best.peak, best.json_octets, best.phase_peak[0],
              best.phase_peak[1], best.phase_peak[2]);
  return 0;
}
