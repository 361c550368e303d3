// Key-ring reading of a bare packet stream: no crash; every key read is
// written, and what is written reads back to the same key and the same
// octets; no secret key material is ever written.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/serialize.h"
#include "tests/support/packets.h"

namespace {

openpgp::Bytes written(const openpgp::Entity& key) {
  openpgp::BytesWriter out;
  fuzz::check(openpgp::serialize_public(key, out).ok(), "every key read serialises");
  return out.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  openpgp::ByteSpan input(data, size);
  auto keys = openpgp::read_key_ring_packets(input);
  if (!keys) return 0;

  openpgp::Bytes all;
  for (const openpgp::Entity& key : *keys) {
    openpgp::Bytes out = written(key);
    for (const test_support::RawPacket& p : test_support::split_packets(out)) {
      fuzz::check(p.tag == 6 || p.tag == 13 || p.tag == 2 || p.tag == 14,
                  "only public packets written");
    }
    auto again = openpgp::read_key_ring_packets(out);
    fuzz::check(again.ok() && again->size() == 1, "a written key reads back");
    fuzz::check_same_key(key, again->front());
    fuzz::check(written(again->front()) == out, "writing is idempotent");
    all.insert(all.end(), out.begin(), out.end());
  }

  // A secret key packet's body holds more than its public part; none of it
  // may reach the output.
  for (const test_support::RawPacket& p : test_support::split_packets(input)) {
    if (p.tag != 5 && p.tag != 7) continue;
    auto pub = openpgp::parse_public_key(p.body);
    if (!pub || pub->body.size() == p.body.size()) continue;
    bool found = std::search(all.begin(), all.end(), p.body.begin(), p.body.end()) != all.end();
    fuzz::check(!found, "no secret key packet body in the output");
  }
  return 0;
}
