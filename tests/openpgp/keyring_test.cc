/*
 * Tests the OpenPGP key ring reader by building packet sequences in memory, signing them with keys
 * generated on the spot, armoring them and handing the text to read_key_ring. The KeyRing fixture
 * owns the keys and boils a ring that was read down to a short text, so a test case is just an
 * input and the expected text, or an input and the exact error message. A ring that reads is also
 * serialised and read back, and must give the same text again. Tables of cases cover the broad
 * behaviour, and loops cover critical packet tags, failures after a subkey, and the signing
 * algorithms in key versions 4 and 6.
 */
#include "internal/openpgp/keyring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/openpgp/serialize.h"
#include "tests/support/key_builder.h"

namespace openpgp {
namespace {

using test_support::at;
using test_support::back_signature;
using test_support::bind;
using test_support::Block;
using test_support::certify;
using test_support::Issuer;
using test_support::kBaseTime;
using test_support::key_signature;
using test_support::KeyKind;
using test_support::raw_key_body;
using test_support::RawSubpacket;
using test_support::SigOptions;
using test_support::subkey_signature;
using test_support::TestKey;

// Options for a signature whose value is spoilt, so that checking it fails: used on A's own
// certification of "alice", the expected cause is "EdDSA verification failure". It has a second
// use: on a signature the reader ought to skip, it turns a wrongful check into a visible error.
SigOptions bad_value() {
  SigOptions o;
  o.flip_value = true;
  return o;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// googletest builds a fresh fixture for each TEST_F, so the keys are made anew for each test,
// while the cases inside one test share them. The same name therefore means the same key in a
// case's input and in its expected text.
class KeyRing : public ::testing::Test {
 protected:
  // summary writes one line per key: its name, then its key revocations and
  // direct-key signatures when it has any, each user ID with its signature
  // count, the index of its self-signature and its self-revocations, and
  // each subkey with the key flags of its binding and its revocations.
  std::string summary(const std::vector<Entity>& keys) const {
    std::string s;
    for (const Entity& key : keys) {
      // The newline goes between keys and not after the last, so a ring without keys gives the
      // empty string, which is what the "empty body" case expects.
      if (!s.empty()) s += "\n";
      s += name_of(key.primary);
      // Counts of zero are left out here and below, so a plain key stays as short as "A | uid
      // alice sigs=1 self=0", and an unexpected revocation shows up as extra text.
      if (!key.revocations.empty()) s += " rev=" + std::to_string(key.revocations.size());
      // The number covers the signatures the reader kept, not those it found sound: a version 6
      // key with an older broken self-signature, a newer sound one and one by Q expects
      // "direct=3". For a version 4 key the reader ignores direct-key signatures, so nothing is
      // printed.
      if (!key.direct_signatures.empty()) {
        s += " direct=" + std::to_string(key.direct_signatures.size());
      }
      // Identities are printed in the order the reader holds them, which makes the handling of
      // repeated user IDs visible. A later "alice" with a self-signature takes over the first
      // entry's place, ahead of "bob"; a later "alice" certified by B alone leaves the existing
      // entry as it was.
      for (const Identity& id : key.identities) {
        s += " | uid " + text(id.name) + " sigs=" + std::to_string(id.signatures.size());
        // The index counts from zero within the signatures of this user ID and shows which
        // self-certification the reader chose. With certifications made at times 0, 10 and 5 the
        // newest is the second, giving "sigs=3 self=1"; two of equal time give "self=0", the
        // earlier one. A dash means there is none.
        s += " self=" + (id.self_signature ? std::to_string(*id.self_signature) : "-");
        // Revocations are part of the signature count as well. A user ID that carries nothing but
        // its own revocation reads "sigs=1 self=- revs=1", and is kept although it has no
        // self-signature.
        if (!id.revocation_indices.empty()) {
          s += " revs=" + std::to_string(id.revocation_indices.size());
        }
      }
      for (const Subkey& sub : key.subkeys) {
        // The dash stays when the chosen binding has no key flags in its hashed area. That differs
        // from "00", which would mean that flags are present and none is set.
        char flags[8] = "-";
        // Just the binding the reader settled on is shown, so the flags tell which one won.
        // Bindings at times 0, 10 and 5 with flags 04, 08 and 0c must print "08"; two at the same
        // time with 02 and 22 must print "02", the earlier.
        if (sub.binding.key_flags)
          std::snprintf(flags, sizeof flags, "%02x", *sub.binding.key_flags);
        s += " | sub " + name_of(sub.key) + " flags=" + flags;
        if (!sub.revocations.empty()) s += " revs=" + std::to_string(sub.revocations.size());
      }
    }
    return s;
  }

  // Finds the name by fingerprint, which works for primary keys and subkeys alike and does not
  // depend on whether the key came from a public or a secret packet.
  std::string name_of(const PublicKey& key) const {
    for (const auto& [name, k] : keys_) {
      if (k->pub().fingerprint == key.fingerprint) return name;
    }
    // A key the fixture did not make gives readable text instead of a crash, and the comparison in
    // check then fails with it in view.
    return "unknown key";
  }

  // check reads `input`, compares the outcome with `want` (a summary, or
  // with `error` set the failure text) and, for a block that reads, reads
  // its serialised public part again.
  void check(const std::string& input, const std::string& want, bool error) {
    // The ASSERT macros below return from check alone, not from the test that called it, so a
    // failing case does not keep the remaining cases of a table from running.
    Result<std::vector<Entity>> keys = read_key_ring(as_bytes(input));
    if (error) {
      // The streamed message is evaluated only when the assertion fails, that is when the read
      // succeeded, so taking the value of `keys` there is valid. The same holds the other way
      // round for the error text after ASSERT_TRUE.
      ASSERT_FALSE(keys.ok()) << summary(*keys);
      // The whole text is compared, including the prefixes the reader puts before an inner cause,
      // so rewording a message in the library means changing it here too.
      EXPECT_EQ(keys.error().text, want);
      return;
    }
    ASSERT_TRUE(keys.ok()) << keys.error().text;
    EXPECT_EQ(summary(*keys), want);

    // The keys are written one after another into a single buffer and read back as bare packets,
    // without armor. Since the same `want` must come out, the writer has to keep the order of
    // keys, user IDs and signatures, third-party certifications and revocations included. What the
    // first read dropped is not in `keys` and so is not written. An empty ring writes nothing and
    // must read back as an empty ring.
    BytesWriter written;
    for (const Entity& key : *keys) ASSERT_TRUE(serialize_public(key, written).ok());
    Result<std::vector<Entity>> again = read_key_ring_packets(written.bytes());
    ASSERT_TRUE(again.ok()) << "after writing: " << again.error().text;
    EXPECT_EQ(summary(*again), want) << "after writing";
  }

  // Makes a key, registers it under `name` for the summaries and returns a copy for signing.
  // Reusing a name is allowed: the name then stands for the newest key, while the earlier one
  // stays in made_ but is no longer found by name_of.
  TestKey make(const std::string& name, KeyKind kind, uint8_t version = 4) {
    // RSA keys share their material: only the creation time tells them apart.
    TestKey k =
        TestKey::make(kind, version, kBaseTime - 1000 * static_cast<uint32_t>(made_.size()));
    // The creation time above is taken from the size of made_ before this line adds to it, so each
    // key moves back by a further 1000: A gets kBaseTime, B kBaseTime - 1000, E kBaseTime - 2000.
    // Without this push two RSA keys would get the same time and become indistinguishable.
    made_.push_back(std::make_unique<TestKey>(k));
    // The pointer refers to the heap object, not to the vector's slot, so it stays valid when
    // made_ grows.
    keys_[name] = made_.back().get();
    return k;
  }

  // Both containers must be declared before the keys below. Members are initialised in the order
  // of declaration, and the initialisers of A to T call make, which uses made_ and keys_; moved
  // further down, they would be used before they exist.
  std::vector<std::unique_ptr<TestKey>> made_;
  std::map<std::string, const TestKey*> keys_;

  // A and B are version 4 primary keys, and each also serves as the foreign signer for the other.
  // E and S are the encryption and signing subkeys bound to them. P is the version 6 primary key
  // with X and T as subkeys, and Q signs over P as an outsider. The order of these lines sets the
  // creation times.
  const TestKey A = make("A", KeyKind::kEdDsaLegacy);
  const TestKey B = make("B", KeyKind::kEdDsaLegacy);
  const TestKey E = make("E", KeyKind::kEcdhLegacy);
  const TestKey S = make("S", KeyKind::kEdDsaLegacy);
  const TestKey P = make("P", KeyKind::kEd25519, 6);
  const TestKey Q = make("Q", KeyKind::kEd25519, 6);
  const TestKey X = make("X", KeyKind::kX25519, 6);
  const TestKey T = make("T", KeyKind::kEd448, 6);

  // alice is a sound version 4 key with one user ID; bob another.
  Block alice() const { return Block().key(A).uid("alice").sig(certify(A, A, "alice")); }
  // Bob is mostly the neighbour: placed before or after a faulty key, it shows whether the fault
  // stays with that key or ends the whole read.
  Block bob() const { return Block().key(B).uid("bob").sig(certify(B, B, "bob")); }
  // Expected texts for longer blocks are made by appending to this, as in kAlice + " | sub E
  // flags=0c", so it has to follow the format of summary exactly.
  const std::string kAlice = "A | uid alice sigs=1 self=0";
  const std::string kBob = "B | uid bob sigs=1 self=0";

  // paul is a sound version 6 key with an encryption and a signing subkey.
  Block paul() const {
    // The direct-key signature comes straight after the primary key and is required: a version 6
    // key without one is refused with "v6 entity without a valid direct-key signature", even if
    // its user ID is properly certified. The flags given to bind reappear in kPaul as 0c and 02.
    return Block()
        .key(P)
        .sig(key_signature(P, P, kSigDirectKey))
        .uid("paul")
        .sig(certify(P, P, "paul"))
        .subkey(X)
        .sig(bind(P, X, 0x0C))
        .subkey(T)
        .sig(bind(P, T, 0x02));
  }
  const std::string kPaul = "P direct=1 | uid paul sigs=1 self=0 | sub X flags=0c | sub T flags=02";
};

// Prefixes the reader puts before the cause when a signature after a user ID or a subkey fails.
// The expected text is prefix plus cause, for example kUidBad followed by kEdDsaFailure. These are
// char arrays, so one side of each sum has to be a std::string for the + to compile.
constexpr char kUidBad[] = "openpgp: invalid data: user ID self-signature invalid: ";
constexpr char kSubBad[] = "openpgp: invalid data: subkey signature invalid: ";
constexpr char kEdDsaFailure[] = "openpgp: invalid signature: EdDSA verification failure";

// An ECDSA key on a curve the library does not know, its point left out.
const Bytes kUnknownCurve = {5, 0x2B, 0x81, 0x04, 0x00, 0x01, 0x00, 0x08, 0x04};

// with_secret_part gives the body of a secret key packet for `k`: an
// unprotected secret part (usage 0, one MPI, checksum) after the public one.
Bytes with_secret_part(const TestKey& k) {
  // The public part is copied unchanged to the front. The fingerprint depends on that part alone,
  // so the key read from a secret packet is still found under its fixture name and the summary
  // says "A", as for a public block.
  Bytes body = k.body();
  body.insert(body.end(), {0x00, 0x00, 0x08, 0x55, 0x00, 0x55});
  return body;
}

std::string with_long_line(std::string armored) {
  // Just before the checksum line.
  armored.insert(armored.rfind("\n="), "\n" + std::string(97, 'A'));
  // The search runs from the end, because "\n=" marks the checksum line that closes the armor. The
  // inserted text starts with its own newline and is followed by the one already there, so it
  // forms a line of 97 characters, one more than the limit of 96. The armor must have a checksum
  // line: without one rfind gives npos and insert throws.
  return armored;
}

TEST_F(KeyRing, Blocks) {
  // Key flags count only when they are hashed, that is, covered by the signature. With the signing
  // flag placed outside, the subkey reads as "flags=-" and the reader asks for no back-signature,
  // whereas the same flag in the hashed area without one is an error.
  SigOptions signing_flag_unhashed;
  signing_flag_unhashed.unhashed = {test_support::key_flags_subpacket(0x02)};
  SigOptions creation_unhashed;
  // Takes the creation time out of the hashed area, and the next line puts it into the unhashed
  // one. The reader must act as if it were absent: "signature without creation time", for a user
  // ID and for a subkey binding.
  creation_unhashed.creation_time = false;
  creation_unhashed.unhashed = {test_support::creation_time_subpacket(kBaseTime)};
  SigOptions garbled_back;
  // Two bytes are too few for a signature, so the failure arises while parsing the embedded one,
  // and the expected cause is "unexpected EOF".
  garbled_back.embedded = Bytes{0x04, 0x19};
  SigOptions broken_back;
  // Complete and parseable, but with a spoilt value, so this one gets as far as the verification
  // and fails there, unlike garbled_back.
  broken_back.embedded = back_signature(A, S, bad_value());

  // Signatures the reader cannot check: they are passed over, so that even
  // a broken value in them does not count.
  SigOptions v5 = bad_value(), md5 = bad_value(), unknown_hash = bad_value(),
             critical_unknown = bad_value(), cannot_sign = bad_value();
  // From here on each option set differs from a normal signature in one property besides the
  // spoilt value. If the reader checked one of them after all, the key would be dropped with a
  // verification failure instead of reading as expected.
  v5.version = 5;
  md5.hash = 1;
  unknown_hash.hash = 99;
  // The last field marks the subpacket as critical. In the hashed area, a critical subpacket of
  // unknown type makes the reader pass over the signature; if it was the subkey's sole binding,
  // the key fails with "subkey packet not followed by signature".
  critical_unknown.hashed = {RawSubpacket{50, {1}, true}};
  cannot_sign.algorithm = kEcdh;
  SigOptions critical_unknown_unhashed;
  // The same subpacket in the unhashed area has no such effect. This signature keeps its sound
  // value and is counted, which is why that case expects "sigs=2": the one from alice() and this
  // one.
  critical_unknown_unhashed.unhashed = {RawSubpacket{50, {1}, true}};

  // Issuers: by fingerprint where there is one, else by key ID.
  SigOptions by_key_id, by_unhashed_fingerprint, no_issuer = bad_value(),
                                                 fingerprint_wins = bad_value();
  // The key ID is enough to recognise a self-signature when there is no fingerprint, even from the
  // unhashed area, so the user ID "keyid" is kept with "self=0".
  by_key_id.issuer = Issuer::kKeyIdUnhashed;
  by_unhashed_fingerprint.issuer = Issuer::kFingerprintUnhashed;
  // Without an issuer the signature cannot be matched to the primary key, so it does not count as
  // a self-signature. "dave" is then left out for want of one, and the spoilt value causes no
  // error.
  no_issuer.issuer = Issuer::kNone;
  fingerprint_wins.issuer = Issuer::kKeyIdUnhashed;
  // A makes the signature and the key ID names A, but the hashed fingerprint names B. The reader
  // goes by the fingerprint and treats it as a certification by another key: it is not verified,
  // so the spoilt value does no harm, and the user ID is dropped for lack of a self-signature.
  fingerprint_wins.hashed = {test_support::issuer_fingerprint_subpacket(B)};

  SigOptions wrong_tag;
  // The signature value is not flipped here, so the expected "hash tag doesn't match" shows that
  // the tag is compared in its own right.
  wrong_tag.wrong_tag = true;

  struct Case {
    std::string name;
    // Cuts are made on the packets before armoring, as in cut(3).armored(). The armor itself stays
    // well formed, and the failure comes from reading packets. Cutting a key's body length plus
    // one more byte reaches into the packet header.
    std::string input;
    std::string want;  // the summary, or the failure text
    // Needed because `want` alone cannot tell the two outcomes apart; an empty ring is a success
    // with an empty text. It stands last with a default so that rows for sound input can omit it.
    bool error = false;
  };
  // Two rules explain most rows. If at least one key survives, the read succeeds and dropped keys
  // leave no trace; if none does, the failure of the last dropped key is reported. In the row
  // where A has a bad self-signature and B follows without a user ID, the text is B's "v4 entity
  // without any identities", not A's. Damage to the armor or the packet stream itself is
  // different: outside the signatures after a subkey it ends the read and discards the sound keys
  // too.
  const std::vector<Case> cases = {
      // Sound keys, in both header formats and block types.
      {"v4 key with subkeys",
       alice().subkey(E).sig(bind(A, E, 0x0C)).subkey(S).sig(bind(A, S, 0x02)).armored(),
       kAlice + " | sub E flags=0c | sub S flags=02"},
      {"legacy headers",
       Block()
           .legacy()
           .append(alice())
           .subkey(E)
           .sig(bind(A, E, 0x0C))
           .subkey(S)
           .sig(bind(A, S, 0x02))
           .armored(),
       kAlice + " | sub E flags=0c | sub S flags=02"},
      {"private key block of secret key packets",
       Block()
           .packet(kTagSecretKey, with_secret_part(A))
           .uid("alice")
           .sig(certify(A, A, "alice"))
           .packet(kTagSecretSubkey, with_secret_part(E))
           .sig(bind(A, E, 0x0C))
           .armored("PGP PRIVATE KEY BLOCK"),
       kAlice + " | sub E flags=0c"},
      {"v6 key", paul().armored(), kPaul},
      {"empty body", Block().armored(), ""},

      // Armor.
      {"no armor", "just text\n", "openpgp: invalid argument: no armored data found", true},
      {"armor headers not closed", "-----BEGIN PGP PUBLIC KEY BLOCK-----\nComment: x\n",
       "openpgp: invalid argument: no armored data found", true},
      {"other block type", alice().armored("PGP MESSAGE"),
       "openpgp: invalid argument: expected public or private key block, got: PGP MESSAGE", true},
      {"body line over 96 characters after a sound key", with_long_line(alice().armored()),
       "openpgp: invalid data: armor invalid", true},

      // Failures that end the read, whatever was read before.
      {"packet cut short", bob().append(alice()).cut(3).armored(), "unexpected EOF", true},
      {"packet cut short after a dropped key",
       bob()
           .key(A)
           .uid("alice")
           .sig(certify(A, A, "alice", bad_value()))
           .sig(certify(B, A, "alice"))
           .cut(3)
           .armored(),
       "unexpected EOF", true},
      {"critical unknown tag after a dropped key",
       bob()
           .key(A)
           .uid("alice")
           .sig(certify(A, A, "alice", bad_value()))
           .packet(19, Bytes{1})
           .append(alice())
           .armored(),
       "openpgp: unknown critical packet type: 19", true},
      {"packet header cut short", bob().append(Block().key(A)).cut(A.body().size() + 1).armored(),
       "unexpected EOF", true},

      // Packets passed over or ignored.
      {"marker, trust and tags 40 and above",
       Block()
           .key(A)
           .packet(kTagMarker, as_bytes("PGP"))
           .uid("alice")
           .packet(kTagTrust, Bytes{0, 0})
           .sig(certify(A, A, "alice"))
           .packet(40, Bytes{1})
           .subkey(E)
           .packet(63, Bytes{2})
           .sig(bind(A, E, 0x0C))
           .armored(),
       kAlice + " | sub E flags=0c"},
      {"user attribute and padding: the signatures after them attach to nothing",
       alice()
           .packet(kTagUserAttribute, Bytes{1, 2, 3})
           .sig(certify(A, A, "alice"))
           .sig(key_signature(A, A, kSigKeyRevocation))
           .packet(kTagPadding, Bytes(16, 0))
           .sig(certify(B, A, "alice"))
           .sig(subkey_signature(A, A, E, kSigSubkeyBinding, bad_value()))
           .subkey(E)
           .sig(bind(A, E, 0x0C))
           .armored(),
       "A rev=1 | uid alice sigs=1 self=0 | sub E flags=0c"},
      {"direct-key signatures of a v4 key are ignored",
       Block()
           .key(A)
           .sig(key_signature(A, A, kSigDirectKey))
           .sig(key_signature(B, A, kSigDirectKey, bad_value()))
           .uid("alice")
           .sig(certify(A, A, "alice"))
           .armored(),
       kAlice},

      // Unsupported keys and subkeys.
      {"v5 key between two sound keys",
       bob()
           .packet(kTagPublicKey, raw_key_body(5, kEd25519, Bytes(32, 7)))
           .uid("five")
           .sig(certify(A, A, "five", bad_value()))
           .append(alice())
           .armored(),
       kBob + "\n" + kAlice},
      {"v5 key alone",
       Block().packet(kTagPublicKey, raw_key_body(5, kEd25519, Bytes(32, 7))).uid("five").armored(),
       "openpgp: invalid data: first packet was not a public/private key", true},
      {"subkeys of an unknown algorithm or curve go with their signatures",
       alice()
           .subkey(S)
           .sig(bind(A, S, 0x02))
           .packet(kTagPublicSubkey, raw_key_body(4, 99, Bytes{1, 2, 3}))
           .sig(bind(A, E, 0x0C))
           .packet(kTagPublicSubkey, raw_key_body(4, kEcdsa, kUnknownCurve))
           .sig(bind(A, E, 0x0C))
           .subkey(E)
           .sig(bind(A, E, 0x0C))
           .armored(),
       kAlice + " | sub S flags=02 | sub E flags=0c"},
      {"primary key of an unknown curve",
       Block().packet(kTagPublicKey, raw_key_body(4, kEcdsa, kUnknownCurve)).uid("alice").armored(),
       "openpgp: invalid data: first packet was not a public/private key", true},

      // Which key's failure is reported.
      {"first key fails, second reads",
       Block().key(A).uid("alice").sig(certify(A, A, "alice", bad_value())).append(bob()).armored(),
       kBob},
      {"first key fails alone",
       Block().key(A).uid("alice").sig(certify(A, A, "alice", bad_value())).armored(),
       kUidBad + std::string(kEdDsaFailure), true},
      {"the last dropped key's failure",
       Block().key(A).uid("alice").sig(certify(A, A, "alice", bad_value())).key(B).armored(),
       "openpgp: invalid data: v4 entity without any identities", true},
      {"after a dropped secret key the read resumes at the next secret key",
       Block()
           .packet(kTagSecretKey, with_secret_part(B))
           .uid("bob")
           .sig(certify(B, B, "bob", bad_value()))
           .packet(kTagSecretSubkey, with_secret_part(E))
           .sig(bind(B, E, 0x0C))
           .packet(kTagSecretKey, with_secret_part(A))
           .uid("alice")
           .sig(certify(A, A, "alice"))
           .packet(kTagSecretSubkey, with_secret_part(E))
           .sig(bind(A, E, 0x0C))
           .armored("PGP PRIVATE KEY BLOCK"),
       kAlice + " | sub E flags=0c"},

      // Keys dropped.
      {"first packet not a key", Block().uid("alice").sig(certify(A, A, "alice")).armored(),
       "openpgp: invalid data: first packet was not a public/private key", true},
      {"X25519 primary key", Block().key(X).uid("x").armored(),
       "openpgp: invalid data: primary key cannot be used for signatures", true},
      {"ECDH primary key", Block().key(E).uid("e").armored(),
       "openpgp: invalid data: primary key cannot be used for signatures", true},
      {"key alone", Block().key(A).armored(),
       "openpgp: invalid data: v4 entity without any identities", true},
      {"only user ID has no self-signature",
       Block().key(A).uid("alice").uid("carol").sig(certify(B, A, "carol")).armored(),
       "openpgp: invalid data: v4 entity without any identities", true},
      {"wrong signature type after a user ID",
       alice().sig(key_signature(B, A, kSigDirectKey)).armored(),
       "openpgp: invalid data: user ID signature with wrong type", true},
      {"wrong hash tag on a self-signature",
       Block().key(A).uid("alice").sig(certify(A, A, "alice", wrong_tag)).armored(),
       kUidBad + std::string("openpgp: invalid signature: hash tag doesn't match"), true},
      {"bad self-revocation of a user ID",
       alice().sig(certify(A, A, "alice", bad_value(), kSigCertRevocation)).armored(),
       kUidBad + std::string(kEdDsaFailure), true},
      {"wrong signature type after a subkey",
       alice().subkey(E).sig(bind(A, E, 0x0C)).sig(certify(A, A, "alice")).armored(),
       "openpgp: invalid data: subkey signature with wrong type", true},
      {"bad binding", alice().subkey(E).sig(bind(A, E, 0x0C, bad_value())).armored(),
       kSubBad + std::string(kEdDsaFailure), true},
      {"binding by another key",
       alice().subkey(E).sig(subkey_signature(B, A, E, kSigSubkeyBinding)).armored(),
       kSubBad + std::string(kEdDsaFailure), true},
      {"bad subkey revocation",
       alice()
           .subkey(E)
           .sig(subkey_signature(A, A, E, kSigSubkeyRevocation, bad_value()))
           .sig(bind(A, E, 0x0C))
           .armored(),
       kSubBad + std::string(kEdDsaFailure), true},
      {"signing subkey without back-signature",
       alice().subkey(S).sig(bind(A, S, 0x02, {}, true)).armored(),
       kSubBad + std::string("openpgp: invalid data: signing subkey is missing cross-signature"),
       true},
      {"bad back-signature", alice().subkey(S).sig(bind(A, S, 0x02, broken_back)).armored(),
       kSubBad + std::string("openpgp: invalid data: error while verifying cross-signature: ") +
           kEdDsaFailure,
       true},
      {"garbled back-signature", alice().subkey(S).sig(bind(A, S, 0x02, garbled_back)).armored(),
       kSubBad +
           std::string(
               "openpgp: invalid data: error while verifying cross-signature: unexpected EOF"),
       true},
      {"signing flag outside the hashed area needs no back-signature",
       alice()
           .subkey(S)
           .sig(subkey_signature(A, A, S, kSigSubkeyBinding, signing_flag_unhashed))
           .armored(),
       kAlice + " | sub S flags=-"},
      {"subkey without binding", alice().subkey(E).subkey(S).sig(bind(A, S, 0x02)).armored(),
       "openpgp: invalid data: subkey packet not followed by signature", true},
      {"subkey with a revocation only",
       alice().subkey(E).sig(subkey_signature(A, A, E, kSigSubkeyRevocation)).armored(),
       "openpgp: invalid data: subkey packet not followed by signature", true},
      {"subkey signature cut short", alice().subkey(E).sig(bind(A, E, 0x0C)).cut(3).armored(),
       kSubBad + std::string("unexpected EOF"), true},
      {"subkey signature cut short drops only its key",
       bob().append(alice()).subkey(E).sig(bind(A, E, 0x0C)).cut(3).armored(), kBob},
      {"critical unknown tag among a subkey's signatures, alone",
       alice().subkey(E).sig(bind(A, E, 0x0C)).packet(30, Bytes{1}).armored(),
       kSubBad + std::string("openpgp: unknown critical packet type: 30"), true},
      {"key revocation by another key",
       Block()
           .key(A)
           .sig(key_signature(B, A, kSigKeyRevocation))
           .uid("alice")
           .sig(certify(A, A, "alice"))
           .armored(),
       "openpgp: invalid data: revocation signature signed by alternate key", true},

      // Version 6 direct-key signatures.
      {"v6 key without direct-key signature",
       Block().key(P).uid("paul").sig(certify(P, P, "paul")).armored(),
       "openpgp: invalid data: v6 entity without a valid direct-key signature", true},
      {"v6 key with a direct-key signature by another key only",
       Block()
           .key(P)
           .sig(key_signature(Q, P, kSigDirectKey))
           .uid("paul")
           .sig(certify(P, P, "paul"))
           .armored(),
       "openpgp: invalid data: no valid direct-key self-signature for v6 primary key found", true},
      {"v6 key whose newest direct-key self-signature is bad",
       Block()
           .key(P)
           .sig(key_signature(P, P, kSigDirectKey, at(0)))
           .sig(key_signature(P, P, kSigDirectKey, at(5, true)))
           .armored(),
       "openpgp: invalid data: invalid direct-key self-signature for v6 primary key", true},
      {"v6 key whose older direct-key self-signature is bad, and another key's",
       Block()
           .key(P)
           .sig(key_signature(P, P, kSigDirectKey, at(0, true)))
           .sig(key_signature(P, P, kSigDirectKey, at(5)))
           .sig(key_signature(Q, P, kSigDirectKey, at(9)))
           .armored(),
       "P direct=3"},
      {"v6 direct-key self-signatures of equal time: the earlier counts",
       Block()
           .key(P)
           .sig(key_signature(P, P, kSigDirectKey, at(5)))
           .sig(key_signature(P, P, kSigDirectKey, at(5, true)))
           .armored(),
       "P direct=2"},

      // User IDs.
      {"user IDs without self-signature are left out",
       alice()
           .uid("nobody")
           .uid("carol")
           .sig(certify(B, A, "carol"))
           .uid("dave")
           .sig(certify(A, A, "dave", no_issuer))
           .armored(),
       kAlice},
      {"certifications by other keys are kept unverified",
       alice().sig(certify(B, A, "alice", bad_value())).armored(), "A | uid alice sigs=2 self=0"},
      {"duplicate user ID replaces the entry in place",
       alice()
           .uid("bob")
           .sig(certify(A, A, "bob"))
           .uid("alice")
           .sig(certify(B, A, "alice"))
           .sig(certify(A, A, "alice", at(10)))
           .uid("alice")
           .sig(certify(B, A, "alice"))
           .armored(),
       "A | uid alice sigs=2 self=1 | uid bob sigs=1 self=0"},
      {"a user ID read three times, the entries growing between, keeps one entry",
       alice()
           .uid("bob")
           .sig(certify(A, A, "bob"))
           .uid("alice")
           .sig(certify(A, A, "alice", at(10)))
           .uid("carol")
           .sig(certify(A, A, "carol"))
           .uid("dave")
           .sig(certify(A, A, "dave"))
           .uid("alice")
           .sig(certify(B, A, "alice"))
           .sig(certify(A, A, "alice"))
           .armored(),
       "A | uid alice sigs=2 self=1 | uid bob sigs=1 self=0 | uid carol sigs=1 self=0"
       " | uid dave sigs=1 self=0"},
      {"newest self-certification counts, the earlier on a tie",
       Block()
           .key(A)
           .uid("alice")
           .sig(certify(A, A, "alice", at(0)))
           .sig(certify(A, A, "alice", at(10)))
           .sig(certify(A, A, "alice", at(5)))
           .uid("bob")
           .sig(certify(A, A, "bob", at(5)))
           .sig(certify(A, A, "bob", at(5)))
           .armored(),
       "A | uid alice sigs=3 self=1 | uid bob sigs=2 self=0"},
      {"revoked user IDs stay",
       alice()
           .sig(certify(A, A, "alice", {}, kSigCertRevocation))
           .uid("dave")
           .sig(certify(A, A, "dave", {}, kSigCertRevocation))
           .armored(),
       "A | uid alice sigs=2 self=0 revs=1 | uid dave sigs=1 self=- revs=1"},
      {"issuer by key ID or by an unhashed fingerprint; a fingerprint outranks the key ID",
       Block()
           .key(A)
           .uid("alice")
           .sig(certify(A, A, "alice", fingerprint_wins))
           .uid("keyid")
           .sig(certify(A, A, "keyid", by_key_id))
           .uid("unhashed")
           .sig(certify(A, A, "unhashed", by_unhashed_fingerprint))
           .armored(),
       "A | uid keyid sigs=1 self=0 | uid unhashed sigs=1 self=0"},
      {"signatures the reader cannot check are passed over",
       alice()
           .sig(certify(A, A, "alice", v5))
           .sig(certify(A, A, "alice", md5))
           .sig(certify(A, A, "alice", unknown_hash))
           .sig(certify(A, A, "alice", critical_unknown))
           .sig(certify(A, A, "alice", cannot_sign))
           .sig(certify(A, A, "alice", critical_unknown_unhashed))
           .subkey(E)
           .sig(bind(A, E, 0x04, md5))
           .sig(bind(A, E, 0x0C))
           .armored(),
       "A | uid alice sigs=2 self=0 | sub E flags=0c"},
      {"a subkey whose only binding cannot be checked",
       alice().subkey(E).sig(bind(A, E, 0x0C, critical_unknown)).armored(),
       "openpgp: invalid data: subkey packet not followed by signature", true},
      {"creation time outside the hashed area",
       Block().key(A).uid("alice").sig(certify(A, A, "alice", creation_unhashed)).armored(),
       "openpgp: invalid data: signature without creation time", true},
      {"creation time outside the hashed area of a binding",
       alice().subkey(E).sig(bind(A, E, 0x0C, creation_unhashed)).armored(),
       kSubBad + std::string("openpgp: invalid data: signature without creation time"), true},

      // Subkeys.
      {"newest binding counts, the earlier on a tie",
       alice()
           .subkey(E)
           .sig(bind(A, E, 0x04, at(0)))
           .sig(bind(A, E, 0x08, at(10)))
           .sig(bind(A, E, 0x0C, at(5)))
           .subkey(S)
           .sig(bind(A, S, 0x02, at(5)))
           .sig(bind(A, S, 0x22, at(5)))
           .armored(),
       kAlice + " | sub E flags=08 | sub S flags=02"},
      {"revoked subkey stays with its revocations",
       alice()
           .subkey(E)
           .sig(subkey_signature(A, A, E, kSigSubkeyRevocation))
           .sig(bind(A, E, 0x0C))
           .sig(subkey_signature(A, A, E, kSigSubkeyRevocation, at(1)))
           .armored(),
       kAlice + " | sub E flags=0c revs=2"},
  };
  for (const Case& c : cases) {
    // Adds the row's name to failure messages, which would otherwise point at the same lines in
    // check for each row.
    SCOPED_TRACE(c.name);
    check(c.input, c.want, c.error);
  }
}

// Every reserved or unknown critical tag ends the read, even after a sound
// key; among a subkey's signatures it drops that key alone.
TEST_F(KeyRing, CriticalTags) {
  // Together with the loop below this makes 22 tags: these four and 22 to 39. Tags from 40 up are
  // not critical and are passed over, as the Blocks table shows with 40 and 63.
  std::vector<uint8_t> tags = {0, 15, 16, 19};
  for (uint8_t tag = 22; tag <= 39; ++tag) tags.push_back(tag);
  for (uint8_t tag : tags) {
    SCOPED_TRACE(tag);
    // Here the packet follows a user ID's signature. Bob is complete by then, yet the read returns
    // the error and not bob.
    check(bob().packet(tag, Bytes{1}).armored(),
          "openpgp: unknown critical packet type: " + std::to_string(tag), true);
    // The same packet after a subkey's binding counts against alice alone, and the reader goes on
    // to find bob. Bob comes last on purpose: his presence in the result proves that reading
    // resumed after the bad packet.
    check(alice().subkey(E).sig(bind(A, E, 0x0C)).packet(tag, Bytes{1}).append(bob()).armored(),
          kBob, false);
  }
}

// A packet that fails among the signatures after a subkey is the fault of
// that subkey's key, whether the reader could read the subkey or passed it
// over: the key is dropped and the keys around it stay. A body that cannot
// be decoded still ends the read there.
TEST_F(KeyRing, FailureAmongTheSignaturesAfterASubkey) {
  // The bad key is bob with the sound encryption subkey E; a shape may add a
  // subkey the reader passes over, with a signature after it. The failure
  // comes last.
  struct Shape {
    const char* name;
    Block after_e;
  };
  // Neither body is a subkey the reader supports: one has key version 5, the other algorithm
  // number 99. The shapes below place each after E, with a signature that the reader has to skip
  // along with it.
  const Bytes v5 = raw_key_body(5, kEd25519, Bytes(32, 7));
  const Bytes unknown_algorithm = raw_key_body(4, 99, Bytes{1, 2, 3});
  // The first shape adds nothing and is the baseline, where the failure comes directly after the
  // supported subkey E.
  const Shape shapes[] = {
      {"sound subkey", Block()},
      {"v5 subkey", Block().packet(kTagPublicSubkey, v5).sig(bind(B, E, 0x0C))},
      {"v5 secret subkey", Block().packet(kTagSecretSubkey, v5).sig(bind(B, E, 0x0C))},
      {"subkey of an unknown algorithm",
       Block().packet(kTagPublicSubkey, unknown_algorithm).sig(bind(B, E, 0x0C))},
  };
  struct Failure {
    const char* name;
    // Takes the block by value, so a failure is added to a copy and `bad` can be reused for the
    // next check. The lambdas below capture nothing, which is what lets them convert to this plain
    // function pointer.
    Block (*add)(Block);
    std::string cause;
  };
  const Failure failures[] = {
      // The packet is cut inside its body, which is therefore never parsed.
      {"packet cut short", [](Block b) { return b.sig(Bytes(40, 0x04)).cut(3); }, "unexpected EOF"},
      {"tag 0 packet", [](Block b) { return b.packet(0, Bytes{1}); },
       "openpgp: unknown critical packet type: 0"},
  };
  for (const Shape& shape : shapes) {
    // Everything up to this point is readable. The fault is added at the very end, since cut can
    // only shorten the tail of a block.
    const Block bad = bob().subkey(E).sig(bind(B, E, 0x0C)).append(shape.after_e);
    for (const Failure& failure : failures) {
      SCOPED_TRACE(std::string(shape.name) + ", then " + failure.name);
      // On its own, the dropped key's failure is what the caller gets, and it must carry the
      // subkey prefix even when the packet before the fault was a subkey the reader had passed
      // over.
      check(failure.add(bad).armored(), kSubBad + failure.cause, true);
      // With a sound key in front the same fault must not surface at all. This is the contrast to
      // a packet cut short after a user ID's signature, where the Blocks table expects a bare
      // "unexpected EOF" for the whole read.
      check(failure.add(alice().append(bad)).armored(), kAlice, false);
    }
    SCOPED_TRACE(std::string(shape.name) + ", then a body line over 96 characters");
    // An overlong armor line is damage below the level of packets, so it is not charged to the
    // subkey's key: alice is lost as well, and the error has no subkey prefix.
    check(with_long_line(alice().append(bad).armored()), "openpgp: invalid data: armor invalid",
          true);
  }
  // The read resumes after the dropped key.
  check(alice()
            .append(bob())
            .subkey(E)
            .sig(bind(B, E, 0x0C))
            .packet(kTagPublicSubkey, v5)
            .packet(0, Bytes{1})
            .append(paul())
            .armored(),
        kAlice + "\n" + kPaul, false);
}

// Each algorithm with a native or RSA signature, as a version 4 and as a
// version 6 key, once sound and once with a broken self-signature.
TEST_F(KeyRing, SigningAlgorithms) {
  struct Case {
    KeyKind kind;
    // Just the algorithm's part of the message; the user ID prefix and "openpgp: invalid
    // signature: " are added where it is compared.
    const char* failure;
  };
  const Case cases[] = {
      {KeyKind::kRsa, "RSA verification failure"},
      {KeyKind::kEd25519, "Ed25519 verification failure"},
      {KeyKind::kEd448, "Ed448 verification failure"},
  };
  for (const Case& c : cases) {
    for (uint8_t version : {4, 6}) {
      // The cast makes the version print as a number, since a uint8_t would be streamed as a
      // character.
      SCOPED_TRACE(testing::Message() << c.failure << ", v" << int{version});
      // K and J are made again in each round and replace the previous pair under these names, so
      // the summary finds the current keys. The growing made_ gives each new key another creation
      // time, which the RSA keys need to differ from one another.
      const TestKey key = make("K", c.kind, version);
      const TestKey sub = make("J", c.kind, version);
      // Builds the same block for both checks, with the options of the user ID's certification as
      // the one thing that varies. A difference in outcome is therefore due to that signature.
      auto block = [&](const SigOptions& cert) {
        Block b;
        b.key(key);
        // Version 6 keys are refused without this signature, while for version 4 it would be
        // ignored. It is added for version 6 alone, and so "direct=1" appears in that version's
        // expected text.
        if (version == 6) b.sig(key_signature(key, key, kSigDirectKey));
        return b.uid("k")
            .sig(certify(key, key, "k", cert))
            .subkey(sub)
            .sig(bind(key, sub, 0x02))
            .armored();
      };
      // The subkey uses the same algorithm and has the signing flag 02, so the sound case also
      // depends on a valid binding and back-signature made with that algorithm.
      check(block({}),
            std::string(version == 6 ? "K direct=1" : "K") +
                " | uid k sigs=1 self=0 | sub J flags=02",
            false);
      // The direct-key signature and the binding remain sound, and the key is still dropped: one
      // bad self-certification is enough. As it is the only key in the block, its failure becomes
      // the result.
      check(block(bad_value()), kUidBad + std::string("openpgp: invalid signature: ") + c.failure,
            true);
    }
  }
}

}  // namespace
}  // namespace openpgp
