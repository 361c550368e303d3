#include "internal/openpgp/key_reader.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "internal/openpgp/packet_reader.h"
#include "internal/openpgp/verify.h"

namespace openpgp {
namespace {

// starts_key tells whether `p` starts a key: a key's packets end there.
bool starts_key(const Packet& p) {
  if (const auto* k = std::get_if<KeyPacket>(&p)) return starts_key(k->tag, Status::success());
  if (const auto* u = std::get_if<UnsupportedPacket>(&p)) return starts_key(u->tag, u->error);
  return false;
}

bool is_readable_primary(const Packet& p) {
  const auto* k = std::get_if<KeyPacket>(&p);
  return k && k->is_primary();
}

// A signature this layer cannot check is passed over as if it were absent.
bool is_unsupported_signature(const Packet& p) {
  const auto* u = std::get_if<UnsupportedPacket>(&p);
  return u && u->tag == kTagSignature;
}

bool is_certification(uint8_t type) { return type >= kSigGenericCert && type <= kSigPositiveCert; }

// A failed check is the signature's fault unless the check could not be made.
bool is_verdict(const Error& e) { return e.kind != ErrorKind::kInternal; }

class EntityReader {
 public:
  EntityReader(PacketReader& packets, const ReadingRules& rules)
      : packets_(packets), rules_(rules) {}

  Result<Entity> read(Packet first);

 private:
  Result<std::optional<Signature>> next_signature();
  Result<std::optional<Signature>> next_subkey_signature();
  Status read_user(UserId uid);
  Status read_subkey(PublicKey key);
  Status read_subkey_signature(Subkey& sub, Signature sig, std::optional<Signature>& binding);
  Status check_cross_signature(const PublicKey& subkey, const Signature& binding);
  Status read_key_signature(Signature sig);
  Status pass_over_subkey_signatures();
  Status check_direct_signatures();
  bool reads_without_identities() const;

  PacketReader& packets_;
  const ReadingRules& rules_;
  Entity e_;
  bool future_binding_ = false;  // the current subkey had a binding passed over by not_after
  // identity_index_ finds an identity by its text. Its keys view the names
  // held in e_.identities rather than copy them: moving an Identity, as the
  // vector does when it grows, leaves its name's octets where they are.
  std::unordered_map<std::string_view, size_t> identity_index_;
  static_assert(std::is_nothrow_move_constructible_v<Identity>,
                "the index's views outlive the vector growing only if it moves identities");
};

Result<Entity> EntityReader::read(Packet first) {
  auto* key = std::get_if<KeyPacket>(&first);
  if (!key || !key->is_primary()) {
    return Error::invalid_data("first packet was not a public/private key");
  }
  e_.primary = std::move(key->key);
  if (!e_.primary.can_sign())
    return Error::invalid_data("primary key cannot be used for signatures");

  for (;;) {
    Result<std::optional<Packet>> next = packets_.next();
    if (!next) return std::move(next).error();
    if (!*next) break;
    Packet p = std::move(**next);
    if (starts_key(p)) {
      packets_.unread(std::move(p));
      break;
    }
    Status s = Status::success();
    if (auto* uid = std::get_if<UserId>(&p)) {
      s = read_user(std::move(*uid));
    } else if (auto* sub = std::get_if<KeyPacket>(&p)) {
      s = read_subkey(std::move(sub->key));
    } else if (auto* sig = std::get_if<Signature>(&p)) {
      s = read_key_signature(std::move(*sig));
    } else if (auto* u = std::get_if<UnsupportedPacket>(&p); u && is_subkey_tag(u->tag)) {
      // A subkey we cannot read goes with its signatures, so that they are
      // not taken for another component's.
      s = pass_over_subkey_signatures();
    }
    // Everything else (user attributes, padding, packets of messages,
    // signatures we cannot check) is ignored; signatures after it are read
    // as if they followed the primary key.
    if (!s) return std::move(s).error();
  }

  if (e_.primary.version == 4 && e_.identities.empty() && !reads_without_identities()) {
    std::string detail = "v";
    detail += std::to_string(e_.primary.version);
    detail += " entity without any identities";
    return Error::invalid_data(detail);
  }
  if (e_.primary.version == 6) {
    if (Status s = check_direct_signatures(); !s) return std::move(s).error();
  }
  return std::move(e_);
}

// read_key_signature takes a signature that follows no user ID or subkey.
Status EntityReader::read_key_signature(Signature sig) {
  if (sig.type == kSigKeyRevocation) {
    if (Status s = verify_key_signature(e_.primary, sig); !s) {
      if (!is_verdict(s.error())) return s;
      if (rules_.revocations_by_packet) {
        if (!sig.issued_by(e_.primary)) e_.revoker_revocations.push_back(std::move(sig));
        return Status::success();
      }
      return Error::invalid_data("revocation signature signed by alternate key");
    }
    e_.revocations.push_back(std::move(sig));
  } else if (sig.type == kSigDirectKey && e_.primary.version == 6) {
    e_.direct_signatures.push_back(std::move(sig));
  } else if (sig.type == kSigDirectKey && rules_.keep_v4_direct_signatures) {
    if (!sig.issued_by(e_.primary)) return Status::success();
    if (Status s = verify_key_signature(e_.primary, sig); !s) {
      if (!is_verdict(s.error())) return s;
      return Status::success();
    }
    e_.direct_signatures.push_back(std::move(sig));
  }
  return Status::success();
}

bool EntityReader::reads_without_identities() const {
  return rules_.revocation_only_keys &&
         (!e_.revocations.empty() || !e_.revoker_revocations.empty() ||
          !e_.direct_signatures.empty());
}

Status EntityReader::check_direct_signatures() {
  if (e_.direct_signatures.empty()) {
    return Error::invalid_data("v6 entity without a valid direct-key signature");
  }
  const Signature* newest = nullptr;
  for (const Signature& sig : e_.direct_signatures) {
    if (!sig.issued_by(e_.primary)) continue;
    if (!newest || sig.created > newest->created) newest = &sig;
  }
  if (!newest)
    return Error::invalid_data("no valid direct-key self-signature for v6 primary key found");
  if (Status s = verify_key_signature(e_.primary, *newest); !s) {
    if (!is_verdict(s.error())) return s;
    return Error::invalid_data("invalid direct-key self-signature for v6 primary key");
  }
  return Status::success();
}

// next_signature yields the next packet when it is a signature, passing over
// signatures that cannot be checked; nothing when the next packet is not a
// signature (it stays unread) or the stream has ended.
Result<std::optional<Signature>> EntityReader::next_signature() {
  for (;;) {
    Result<std::optional<Packet>> next = packets_.next();
    if (!next) return std::move(next).error();
    if (!*next) return std::optional<Signature>();
    if (is_unsupported_signature(**next)) continue;
    if (auto* sig = std::get_if<Signature>(&**next)) {
      if (rules_.not_after && sig->created > *rules_.not_after) {
        future_binding_ = future_binding_ || sig->type == kSigSubkeyBinding;
        continue;
      }
      return std::optional<Signature>(std::move(*sig));
    }
    packets_.unread(std::move(**next));
    return std::optional<Signature>();
  }
}

// next_subkey_signature is next_signature among the signatures after a
// subkey, read or passed over. Whatever fails there is the key's fault, so
// that it is dropped and the keys around it stay; but the fault of an armor
// body ends any read, wherever it is met, and a check that could not be made
// is no fault of the key.
Result<std::optional<Signature>> EntityReader::next_subkey_signature() {
  Result<std::optional<Signature>> next = next_signature();
  if (next || next.error().kind == ErrorKind::kCorruptArmor || !is_verdict(next.error())) {
    return next;
  }
  return Error::invalid_data("subkey signature invalid: " + next.error().text);
}

Status EntityReader::read_user(UserId uid) {
  Identity identity;
  identity.name = std::move(uid.id);
  bool self_signed = false;

  for (;;) {
    Result<std::optional<Signature>> next = next_signature();
    if (!next) return std::move(next).error();
    if (!*next) break;
    Signature* sig = &**next;
    if (!is_certification(sig->type) && sig->type != kSigCertRevocation) {
      return Error::invalid_data("user ID signature with wrong type");
    }
    const size_t index = identity.signatures.size();
    if (sig->issued_by(e_.primary)) {
      if (Status s = verify_user_id_signature(e_.primary, identity.name, *sig); !s) {
        if (!is_verdict(s.error())) return s;
        return Error::invalid_data("user ID self-signature invalid: " + s.error().text);
      }
      self_signed = true;
      if (sig->type == kSigCertRevocation) {
        identity.revocation_indices.push_back(index);
      } else if (!identity.self_signature ||
                 sig->created > identity.signatures[*identity.self_signature].created) {
        identity.self_signature = index;
      }
    }
    identity.signatures.push_back(std::move(*sig));
  }

  // A user ID that its own key did not sign is left out.
  if (!self_signed) return Status::success();
  auto [it, inserted] = identity_index_.try_emplace(as_chars(identity.name), e_.identities.size());
  if (inserted) {
    e_.identities.push_back(std::move(identity));
  } else {
    // The index views the name it found, so that name's octets stay; they
    // are the same text.
    Identity& entry = e_.identities[it->second];
    identity.name = std::move(entry.name);
    entry = std::move(identity);
  }
  return Status::success();
}

Status EntityReader::read_subkey(PublicKey key) {
  Subkey sub;
  sub.key = std::move(key);
  std::optional<Signature> binding;
  future_binding_ = false;

  for (;;) {
    Result<std::optional<Signature>> next = next_subkey_signature();
    if (!next) return std::move(next).error();
    if (!*next) break;
    if (Status s = read_subkey_signature(sub, std::move(**next), binding); !s) return s;
  }

  if (!binding && future_binding_) return Status::success();
  if (!binding) return Error::invalid_data("subkey packet not followed by signature");
  sub.binding = std::move(*binding);
  e_.subkeys.push_back(std::move(sub));
  return Status::success();
}

Status EntityReader::read_subkey_signature(Subkey& sub, Signature sig,
                                           std::optional<Signature>& binding) {
  if (sig.type != kSigSubkeyBinding && sig.type != kSigSubkeyRevocation) {
    return Error::invalid_data("subkey signature with wrong type");
  }
  if (Status s = verify_subkey_signature(e_.primary, e_.primary, sub.key, sig); !s) {
    if (!is_verdict(s.error())) return s;
    return Error::invalid_data("subkey signature invalid: " + s.error().text);
  }
  if (sig.type == kSigSubkeyRevocation) {
    sub.revocations.push_back(std::move(sig));
    return Status::success();
  }
  if (sig.key_flags && (*sig.key_flags & 0x02)) {
    if (Status s = check_cross_signature(sub.key, sig); !s) {
      if (!is_verdict(s.error())) return s;
      return Error::invalid_data("subkey signature invalid: " + s.error().text);
    }
  }
  if (!binding || sig.created > binding->created) binding = std::move(sig);
  return Status::success();
}

// check_cross_signature checks the primary key binding signature that a
// binding granting signing must carry, made by the subkey.
Status EntityReader::check_cross_signature(const PublicKey& subkey, const Signature& binding) {
  if (!binding.embedded) return Error::invalid_data("signing subkey is missing cross-signature");
  auto fail = [](const Error& cause) {
    return Error::invalid_data("error while verifying cross-signature: " + cause.text);
  };
  Result<Signature> back = parse_signature(*binding.embedded);
  if (!back) return fail(back.error());
  if (back->type != kSigPrimaryKeyBinding) {
    return fail(Error::invalid_signature("embedded signature is not a primary key binding"));
  }
  if (Status s = verify_subkey_signature(subkey, e_.primary, subkey, *back); !s) {
    if (!is_verdict(s.error())) return s;
    return fail(s.error());
  }
  return Status::success();
}

Status EntityReader::pass_over_subkey_signatures() {
  for (;;) {
    Result<std::optional<Signature>> next = next_subkey_signature();
    if (!next) return std::move(next).error();
    if (!*next) return Status::success();
  }
}

bool drops_key(const Error& e) {
  return e.kind == ErrorKind::kInvalidData || e.kind == ErrorKind::kUnsupported;
}

}  // namespace

KeyRingOutcome read_key_ring_outcome(ByteSpan data, std::optional<Error> fault,
                                     const ReadingRules& rules) {
  PacketReader packets(data, std::move(fault));
  KeyRingOutcome outcome;
  auto end = [&outcome](Error e) {
    outcome.ended = std::move(e);
    return std::move(outcome);
  };

  for (;;) {
    Result<std::optional<Packet>> next = packets.next();
    if (!next) return end(std::move(next).error());
    if (!*next) break;

    Result<Entity> entity = EntityReader(packets, rules).read(std::move(**next));
    if (entity) {
      outcome.keys.push_back(std::move(entity).value());
      continue;
    }
    if (!drops_key(entity.error())) return end(std::move(entity).error());
    outcome.last_dropped = std::move(entity).error();

    // Pass over the rest of the dropped key, up to the next primary key that
    // can be read.
    for (;;) {
      Result<std::optional<Packet>> skipped = packets.next();
      if (!skipped) return end(std::move(skipped).error());
      if (!*skipped) break;
      if (is_readable_primary(**skipped)) {
        packets.unread(std::move(**skipped));
        break;
      }
    }
  }
  return outcome;
}

bool starts_key(uint8_t tag, const Status& parsed) {
  return is_primary_key_tag(tag) && (parsed.ok() || parsed.error().kind == ErrorKind::kUnsupported);
}

}  // namespace openpgp
