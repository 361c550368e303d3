// Writing packets: the shortest length forms, the rebuilt unhashed area,
// and keys written so that independent tools read them as the input.
#include "internal/openpgp/serialize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/openpgp/armor.h"
#include "internal/openpgp/keyring.h"
#include "internal/openpgp/packet_reader.h"
#include "tests/support/fixtures.h"
#include "tests/support/key_builder.h"
#include "tests/support/process.h"

namespace openpgp {
namespace {

Bytes bytes_of(std::initializer_list<uint8_t> b) { return Bytes(b); }

Bytes body_of(const Signature& sig) {
  Result<Bytes> body = signature_body(sig);
  EXPECT_TRUE(body.ok()) << body.error().text;
  return body.ok() ? std::move(body).value() : Bytes{};
}

TEST(WriteLengths, ShortestFormAtEveryBoundary) {
  struct Case {
    size_t length;
    Bytes packet, subpacket;
  } cases[] = {
      {1, {0x01}, {0x01}},
      {191, {0xBF}, {0xBF}},
      {192, {0xC0, 0x00}, {0xC0, 0x00}},
      {8383, {0xDF, 0xFF}, {0xDF, 0xFF}},
      {8384, {0xFF, 0x00, 0x00, 0x20, 0xC0}, {0xE0, 0x00}},
      {16319, {0xFF, 0x00, 0x00, 0x3F, 0xBF}, {0xFE, 0xFF}},
      {16320, {0xFF, 0x00, 0x00, 0x3F, 0xC0}, {0xFF, 0x00, 0x00, 0x3F, 0xC0}},
      {100000, {0xFF, 0x00, 0x01, 0x86, 0xA0}, {0xFF, 0x00, 0x01, 0x86, 0xA0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ByteWriter p, s;
    append_packet_length(p, c.length);
    append_subpacket_length(s, c.length);
    EXPECT_EQ(p.data(), c.packet);
    EXPECT_EQ(s.data(), c.subpacket);
  }
}

// A user ID packet of `length` octets read from each input framing comes
// out with the shortest OpenPGP-format header.
TEST(WriteLengths, PacketsReadInAnyFramingAreWrittenShortest) {
  for (size_t length : {0u, 191u, 192u, 255u, 8383u, 8384u, 70000u}) {
    SCOPED_TRACE(length);
    Bytes body(length, 'u');
    ByteWriter expected;
    append_packet(expected, kTagUserId, body);

    std::vector<Bytes> inputs;
    ByteWriter legacy4;  // legacy format, four-octet length
    legacy4.u8(0x80 | (kTagUserId << 2) | 2);
    legacy4.u32(static_cast<uint32_t>(length));
    legacy4.bytes(body);
    inputs.push_back(legacy4.take());
    ByteWriter five;  // OpenPGP format, five-octet length
    five.u8(0xC0 | kTagUserId);
    five.u8(0xFF);
    five.u32(static_cast<uint32_t>(length));
    five.bytes(body);
    inputs.push_back(five.take());
    if (length >= 512) {  // partial lengths: 512 octets, then the rest
      ByteWriter partial;
      partial.u8(0xC0 | kTagUserId);
      partial.u8(0xE9);
      partial.bytes(ByteSpan(body).first(512));
      append_packet_length(partial, length - 512);
      partial.bytes(ByteSpan(body).subspan(512));
      inputs.push_back(partial.take());
    }
    for (const Bytes& input : inputs) {
      PacketReader reader(input);
      auto p = reader.next();
      ASSERT_TRUE(p.ok() && p->has_value());
      const UserId* uid = std::get_if<UserId>(&**p);
      ASSERT_NE(uid, nullptr);
      ByteWriter out;
      append_packet(out, kTagUserId, uid->id);
      EXPECT_EQ(out.data(), expected.data());
    }
  }
}

// The signature of the built-in key's user ID, as read.
Bytes builtin_certification() {
  std::string text = test_support::read_file(test_support::data_path("builtin/key.asc"));
  auto block = decode_armor(as_bytes(text));
  EXPECT_TRUE(block.ok());
  PacketReader reader(block->body);
  for (;;) {
    auto p = reader.next();
    EXPECT_TRUE(p.ok() && p->has_value());
    if (!p.ok() || !p->has_value()) return {};
    if (const Signature* sig = std::get_if<Signature>(&**p)) return body_of(*sig);
  }
}

TEST(WriteSignature, UnhashedAreaIsRebuiltWithShortestLengths) {
  Bytes body = builtin_certification();
  ASSERT_FALSE(body.empty());
  auto sig = parse_signature(body);
  ASSERT_TRUE(sig.ok()) << sig.error().text;
  ASSERT_EQ(body_of(*sig), body) << "a body in shortest form comes out unchanged";

  // Re-frame the unhashed issuer key ID (9 octets) with a five-octet length.
  size_t at = sig->hashed_part.size();
  ASSERT_EQ(body[at], 0x00);
  ASSERT_EQ(body[at + 1], 0x0A);  // area of 10 octets: 0x09 0x10 and the key ID
  ASSERT_EQ(body[at + 2], 0x09);
  Bytes stretched(body.begin(), body.begin() + at);
  for (uint8_t b : {0x00, 0x0E, 0xFF, 0x00, 0x00, 0x00, 0x09}) stretched.push_back(b);
  stretched.insert(stretched.end(), body.begin() + at + 3, body.end());

  auto reread = parse_signature(stretched);
  ASSERT_TRUE(reread.ok()) << reread.error().text;
  EXPECT_EQ(body_of(*reread), body);
}

// An unhashed subpacket framed with a five-octet length at every length form
// comes back with the shortest one, in a body whose area length counts it.
TEST(WriteSignature, UnhashedSubpacketOfEveryLengthFormReadsBack) {
  const Bytes body = builtin_certification();
  ASSERT_FALSE(body.empty());
  auto sig = parse_signature(body);
  ASSERT_TRUE(sig.ok()) << sig.error().text;
  // The length counts the type octet: one-octet, two-octet and five-octet
  // forms on either side of each boundary.
  for (size_t length : {1u, 191u, 192u, 16319u, 16320u, 20000u}) {
    SCOPED_TRACE(length);
    const Bytes contents(length - 1, 'n');
    ByteWriter stretched;
    stretched.u8(0xFF);
    stretched.u32(static_cast<uint32_t>(length));
    stretched.u8(0x14);
    stretched.bytes(contents);
    ByteWriter shortest;
    append_subpacket_length(shortest, length);
    shortest.u8(0x14);
    shortest.bytes(contents);

    Signature changed = *sig;
    changed.unhashed_area = stretched.take();
    auto reread = parse_signature(body_of(changed));
    ASSERT_TRUE(reread.ok()) << reread.error().text;
    EXPECT_EQ(reread->unhashed_area, shortest.data());
    EXPECT_EQ(reread->values, sig->values);
  }
}

TEST(WriteSignature, HashedAreaIsWrittenAsRead) {
  Bytes body = builtin_certification();
  ASSERT_FALSE(body.empty());
  // Re-frame the first hashed subpacket with a five-octet length: the area
  // grows by four octets and must be written that way.
  uint16_t area = static_cast<uint16_t>(body[4] << 8 | body[5]);
  uint8_t first = body[6];
  ASSERT_LT(first, 192);
  Bytes stretched(body.begin(), body.begin() + 4);
  stretched.push_back(static_cast<uint8_t>((area + 4) >> 8));
  stretched.push_back(static_cast<uint8_t>(area + 4));
  for (uint8_t b : {0xFF, 0x00, 0x00, 0x00}) stretched.push_back(b);
  stretched.insert(stretched.end(), body.begin() + 6, body.end());
  auto sig = parse_signature(stretched);
  ASSERT_TRUE(sig.ok()) << sig.error().text;
  EXPECT_EQ(body_of(*sig), stretched);
  ByteWriter packet;
  append_packet(packet, kTagSignature, stretched);
  EXPECT_EQ(packet.size(), 2 + stretched.size());
}

TEST(WriteSignature, CriticalBitAndOrderOfUnhashedSubpacketsAreKept) {
  Signature sig;
  sig.version = 4;
  sig.hashed_part = bytes_of({4, 0x13, 22, 10, 0, 0});
  // A critical notation and an issuer key ID with five-octet lengths, then a
  // critical subpacket of an unknown type, empty.
  ByteWriter area;
  area.bytes(bytes_of({0xFF, 0, 0, 0, 201, 0x94}));
  area.bytes(Bytes(200, 'n'));
  area.bytes(bytes_of({0xFF, 0, 0, 0, 9, 0x10}));
  area.bytes(Bytes(8, 1));
  area.bytes(bytes_of({0x01, 0xE5}));
  sig.unhashed_area = area.take();
  sig.hash_tag = {0xAB, 0xCD};
  sig.values = bytes_of({0, 1, 1});

  Bytes expected = {4, 0x13, 22, 10, 0, 0, 0x00, 0xD7, 0xC0, 0x09, 0x94};
  expected.insert(expected.end(), 200, 'n');
  for (uint8_t b : {0x09, 0x10}) expected.push_back(b);
  expected.insert(expected.end(), 8, 1);
  for (uint8_t b : {0x01, 0xE5, 0xAB, 0xCD, 0, 1, 1}) expected.push_back(b);
  EXPECT_EQ(body_of(sig), expected);

  sig.unhashed_area.pop_back();  // the last subpacket now runs past the area
  EXPECT_EQ(signature_body(sig).error().text,
            "openpgp: invalid data: signature subpacket truncated");
}

// A signature packet is its header with the shortest length form and the
// body signature_body gives, for version 4 and 6 and bodies on both sides of
// each length form's bound; a signature that cannot be written adds nothing.
TEST(WriteSignature, PacketIsHeaderAndBody) {
  for (uint8_t version : {4, 6}) {
    // Bodies of 191 and 192 octets, 8383 and 8384, at version 6 and then 4.
    for (size_t notation : {157u, 158u, 176u, 177u, 8348u, 8349u, 8367u, 8368u}) {
      SCOPED_TRACE(testing::Message() << "v" << int{version} << ", notation " << notation);
      Signature sig;
      sig.version = version;
      sig.hashed_part = bytes_of({version, 0x13, 22, 10, 0, 0});
      ByteWriter area;
      append_subpacket_length(area, notation + 1);
      area.u8(0x14);
      area.bytes(Bytes(notation, 'n'));
      sig.unhashed_area = area.take();
      sig.hash_tag = {0xAB, 0xCD};
      if (version == 6) sig.salt = Bytes(16, 0x5A);
      sig.values = bytes_of({0, 1, 1});

      ByteWriter expected;
      append_packet(expected, kTagSignature, body_of(sig));
      ByteWriter packet;
      packet.u8(0x99);  // what was there before stays
      ASSERT_TRUE(append_signature_packet(packet, sig).ok());
      ASSERT_EQ(packet.size(), 1 + expected.size());
      EXPECT_TRUE(std::ranges::equal(ByteSpan(packet.data()).subspan(1), expected.data()));
    }
  }
  Signature broken;
  broken.version = 4;
  broken.unhashed_area = bytes_of({5, 0x10, 1});  // a subpacket longer than the area
  ByteWriter packet;
  EXPECT_FALSE(append_signature_packet(packet, broken).ok());
  EXPECT_EQ(packet.size(), 0u);
}

// layout names the packets of a written key: "key", "uid", "sub", and
// signatures by their type in hex.
std::string layout(const Entity& key) {
  BytesWriter out;
  EXPECT_TRUE(serialize_public(key, out).ok());
  PacketReader reader(out.bytes());
  std::string names;
  for (;;) {
    auto p = reader.next();
    EXPECT_TRUE(p.ok());
    if (!p.ok() || !p->has_value()) break;
    if (!names.empty()) names += " ";
    if (const auto* k = std::get_if<KeyPacket>(&**p)) {
      names += k->is_primary() ? "key" : "sub";
    } else if (std::holds_alternative<UserId>(**p)) {
      names += "uid";
    } else if (const auto* sig = std::get_if<Signature>(&**p)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02x", sig->type);
      names += hex;
    } else {
      names += "?";
    }
  }
  return names;
}

TEST(WriteKey, PlacesEverySignatureWhereItBelongs) {
  using namespace test_support;
  const TestKey v4 = TestKey::make(KeyKind::kEdDsaLegacy);
  const TestKey v6 = TestKey::make(KeyKind::kEd25519, 6);
  const TestKey sub4 = TestKey::make(KeyKind::kEcdhLegacy);
  const TestKey sub6 = TestKey::make(KeyKind::kX25519, 6);
  SigOptions later;
  later.created = kBaseTime + 10;

  struct Case {
    const char* name;
    Block block;
    const char* layout;
  } cases[] = {
      {"v4: direct-key signature dropped, subkey revocation before the binding it follows",
       Block()
           .key(v4)
           .sig(key_signature(v4, v4, kSigDirectKey))
           .sig(key_signature(v4, v4, kSigKeyRevocation))
           .uid("u")
           .sig(certify(v4, v4, "u"))
           .subkey(sub4)
           .sig(bind(v4, sub4, 0x0C))
           .sig(subkey_signature(v4, v4, sub4, kSigSubkeyRevocation, later)),
       "key 20 uid 13 sub 28 18"},
      {"v6: key revocations, then direct-key signatures, then user IDs",
       Block()
           .key(v6)
           .sig(key_signature(v6, v6, kSigDirectKey))
           .sig(key_signature(v6, v6, kSigKeyRevocation))
           .sig(key_signature(v6, v6, kSigDirectKey, later))
           .uid("u")
           .sig(certify(v6, v6, "u"))
           .subkey(sub6)
           .sig(bind(v6, sub6, 0x0C)),
       "key 20 1f 1f uid 13 sub 18"},
      {"of several bindings only the newest is written",
       Block()
           .key(v4)
           .uid("u")
           .sig(certify(v4, v4, "u"))
           .subkey(sub4)
           .sig(bind(v4, sub4, 0x0C))
           .sig(bind(v4, sub4, 0x04, later))
           .sig(bind(v4, sub4, 0x08)),
       "key uid 13 sub 18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = read_key_ring_packets(c.block.bytes());
    ASSERT_TRUE(keys.ok()) << keys.error().text;
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(layout(keys->front()), c.layout);
  }
}

// A key is handed to the writer in few writes: a small one in one, a key of
// large packets in several, and nothing is lost or reordered between them.
TEST(WriteKey, KeysGoOutInFewWritesWhateverTheirSize) {
  using namespace test_support;
  class CountingWriter final : public Writer {
   public:
    Status write(ByteSpan data) override {
      ++writes;
      return all.write(data);
    }
    // packets reads what was written as one run of packets.
    std::vector<std::string> packets() const {
      std::vector<std::string> found;
      PacketReader reader(all.bytes());
      for (;;) {
        auto p = reader.next();
        EXPECT_TRUE(p.ok());
        if (!p.ok() || !p->has_value()) break;
        if (const auto* uid = std::get_if<UserId>(&**p)) {
          found.push_back("uid " + std::to_string(uid->id.size()));
        } else {
          found.push_back(std::holds_alternative<Signature>(**p) ? "sig" : "key");
        }
      }
      return found;
    }
    int writes = 0;
    BytesWriter all;
  };

  const TestKey key = TestKey::make(KeyKind::kEdDsaLegacy);
  const TestKey sub = TestKey::make(KeyKind::kEcdhLegacy);
  // Around the size of what is gathered for one write, and well beyond it.
  const std::vector<size_t> sizes = {1, 2000, 2000, 4085, 4091, 40000, 3, 200000};
  Block block;
  block.key(key);
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string name(sizes[i], static_cast<char>('a' + i));  // no two alike
    block.uid(name).sig(certify(key, key, name));
  }
  block.subkey(sub).sig(bind(key, sub, 0x0C));
  auto keys = read_key_ring_packets(block.bytes());
  ASSERT_TRUE(keys.ok()) << keys.error().text;
  ASSERT_EQ(keys->size(), 1u);

  CountingWriter out;
  ASSERT_TRUE(serialize_public(keys->front(), out).ok());
  std::vector<std::string> expected = {"key"};
  for (size_t size : sizes) {
    expected.push_back("uid " + std::to_string(size));
    expected.push_back("sig");
  }
  expected.insert(expected.end(), {"key", "sig"});
  EXPECT_EQ(out.packets(), expected);
  EXPECT_GT(out.writes, 1);

  Block small_block;
  small_block.key(key).uid("u").sig(certify(key, key, "u")).subkey(sub).sig(bind(key, sub, 0x0C));
  auto small_keys = read_key_ring_packets(small_block.bytes());
  ASSERT_TRUE(small_keys.ok()) << small_keys.error().text;
  CountingWriter small;
  ASSERT_TRUE(serialize_public(small_keys->front(), small).ok());
  EXPECT_EQ(small.packets(), (std::vector<std::string>{"key", "uid 1", "sig", "key", "sig"}));
  EXPECT_EQ(small.writes, 1);
}

// The RFC's sample certificate is written in the OpenPGP format with the
// shortest lengths already, so its public part comes out octet for octet;
// the sample secret key gives the same public part.
TEST(WriteKey, RfcSampleCertificateComesOutUnchanged) {
  auto decode_file = [](const std::string& name) {
    std::string text = test_support::read_file(test_support::data_path(name));
    auto block = decode_armor(as_bytes(text));
    EXPECT_TRUE(block.ok());
    return block.ok() ? block->body : Bytes{};
  };
  const Bytes certificate = decode_file("v6/rfc9580-a3-certificate.asc");
  ASSERT_FALSE(certificate.empty());
  for (const char* name : {"v6/rfc9580-a3-certificate.asc", "v6/rfc9580-a4-secret.asc"}) {
    SCOPED_TRACE(name);
    auto keys = read_key_ring(as_bytes(test_support::read_file(test_support::data_path(name))));
    ASSERT_TRUE(keys.ok()) << keys.error().text;
    ASSERT_EQ(keys->size(), 1u);
    auto written = decode_armor(as_bytes(test_support::armor_public(keys->front())));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(written->body, certificate);
  }
}

// Writes `text` to a file in `dir` and lists what GnuPG sees in it.
std::string gpg_listing(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  test_support::ProcessResult r = test_support::run_program(
      "/usr/bin/gpg", {"--homedir", dir, "--batch", "--with-colons", "--import-options",
                       "show-only", "--import", path});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string listing;  // fingerprints, user IDs and subkeys, as gpg lists them
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    std::string line = r.out.substr(start, end - start);
    if (line.rfind("fpr:", 0) == 0 || line.rfind("uid:", 0) == 0 || line.rfind("sub:", 0) == 0 ||
        line.rfind("pub:", 0) == 0) {
      listing += line + "\n";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return listing;
}

TEST(WriteKey, GnupgReadsThePublicPartAsTheInput) {
  if (!std::filesystem::exists("/usr/bin/gpg")) GTEST_SKIP() << "gpg is not installed";
  char dir_template[] = "/tmp/write-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  for (const test_support::Fixture& f : test_support::all_fixtures()) {
    if (f.name.rfind("keys/", 0) != 0) continue;  // GnuPG reads version 4 keys only
    SCOPED_TRACE(f.name);
    auto keys = read_key_ring(as_bytes(f.armored));
    ASSERT_TRUE(keys.ok()) << keys.error().text;
    std::string written;
    for (const Entity& key : *keys) written += test_support::armor_public(key) + "\n";
    // gpg lists a secret block's keys as "sec"/"ssb"; compare public parts.
    std::string input = f.armored;
    if (f.name.find("secret") != std::string::npos) continue;
    std::string expected = gpg_listing(dir, "input.asc", input);
    EXPECT_NE(expected.find("fpr:"), std::string::npos) << "gpg listed nothing";
    EXPECT_EQ(gpg_listing(dir, "written.asc", written), expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace openpgp
