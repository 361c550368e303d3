/*
 * Turns the text of an upload into stored keys and a report of what became of each. The text is
 * first cut into pieces, whatever its form, and UploadReader gathers them with notes on blocks
 * that gave no key. Each piece is then prepared on its own, and the good ones go to the store in a
 * single put. The results are matched back to the pieces by position, so the report keeps the
 * upload's order. Callers charge the octets with admit_upload before parsing; take_upload charges
 * the keys once their number is known.
 */
#include "internal/service/server/uploads.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "internal/openpgp/base64.h"
#include "internal/openpgp/key_runs.h"
#include "internal/service/ingest/input.h"
#include "internal/service/store/stored_key.h"

namespace server {
namespace {

using openpgp::Result;

constexpr std::string_view kPublicKeyBlock = "PGP PUBLIC KEY BLOCK";
constexpr std::string_view kSecretKeyBlock = "PGP PRIVATE KEY BLOCK";

// UploadedKey is one key of an upload as the reader cut it, or why it was
// passed over before it was read.
struct UploadedKey {
  openpgp::Bytes packets;
  std::optional<openpgp::Error> fault;
  std::string refused;  // set when the key is not read
};

// A piece that was too large still takes a place in the list, so the "key N" numbers of the report
// match the upload's order and the bound on keys counts it too.
void add_piece(std::vector<UploadedKey>& keys, openpgp::KeyPiece piece) {
  UploadedKey key;
  if (auto* run = std::get_if<openpgp::KeyRun>(&piece)) {
    key.packets = std::move(run->packets);
  } else {
    key.refused = "too large to be read";
  }
  keys.push_back(std::move(key));
}

// UploadReader collects the keys of an upload's armored blocks, and notes on
// what is not a public key block.
class UploadReader final : public ingest::InputHandler {
 public:
  std::vector<UploadedKey> keys;
  std::vector<std::string> notes;

  bool block_begins(const std::string& type) override {
    // Remembers how many keys came before this block, so that block_ends can tell whether the
    // block gave any.
    in_block_ = keys.size();
    if (type == kPublicKeyBlock) return true;
    if (type == kSecretKeyBlock) {
      notes.push_back("refused: a secret key block; nothing of it is stored");
    } else {
      notes.push_back("passed over: a block of type \"" + type + "\", not a public key block");
    }
    // False is the answer for a block whose keys are not wanted; the note pushed above is then
    // what the report says of it.
    return false;
  }
  void key(openpgp::KeyPiece piece) override { add_piece(keys, std::move(piece)); }
  void block_ends(std::optional<openpgp::Error> fault) override {
    if (!fault) return;
    // The damage is charged to the block's last key and travels with it into prepare_packets;
    // earlier keys of the block carry no fault. With no key to carry it, it becomes a note.
    if (keys.size() > in_block_) {
      keys.back().fault = std::move(fault);
    } else {
      notes.push_back("refused: the armor is damaged: " + fault->text);
    }
  }
  void no_block(openpgp::Error) override {
    // Adds its note just when the report would otherwise be empty, so a refused secret key block
    // is not also reported as no block found.
    if (keys.empty() && notes.empty()) notes.push_back("no armored public key block found");
  }
  void binary_text(uint64_t) override {}

 private:
  size_t in_block_ = 0;
};

// binary_keys cuts a binary packet stream into its keys.
void binary_keys(openpgp::ByteSpan octets, UploadReader& reader) {
  openpgp::KeyCutter cutter(octets.size() + 1);
  std::vector<openpgp::KeyPiece> pieces;
  cutter.feed(octets, &pieces);
  cutter.finish(&pieces);
  // The cutter reports through a vector rather than through the handler, so its pieces are added
  // here; feed and finish must both have run, as either may give pieces.
  for (openpgp::KeyPiece& piece : pieces) add_piece(reader.keys, std::move(piece));
  if (reader.keys.empty()) reader.notes.push_back("no key found in the binary data");
}

// unbase64 decodes `text` as base64 with any white space in it; nothing
// when it is not base64.
std::optional<openpgp::Bytes> unbase64(std::string_view text) {
  std::string chars;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') chars.push_back(c);
  }
  openpgp::Bytes out;
  openpgp::Base64Decoder decoder(&out);
  // Both calls must succeed, since finish can still find a fault in how the text ends. Text of
  // white space alone counts as no base64, not as zero octets.
  if (chars.empty() || decoder.feed(chars) != openpgp::Base64Fault::kNone ||
      decoder.finish() != openpgp::Base64Fault::kNone) {
    return std::nullopt;
  }
  return out;
}

// Armor is looked for first, so a text holding a BEGIN line goes to the text reader whatever its
// first octet. The other forms are told by that octet: an OpenPGP packet header has its top bit
// set, as in 0x99, which ASCII text lacks. Base64 is tried next and must decode to such an octet.
// What fits neither goes to the text reader as well, so the user gets its notes.
void read_keys(std::string_view keytext, KeyText form, UploadReader& reader) {
  if (form == KeyText::kAny && keytext.find("-----BEGIN ") == std::string_view::npos) {
    if (!keytext.empty() && (static_cast<uint8_t>(keytext.front()) & 0x80) != 0) {
      return binary_keys(openpgp::as_bytes(keytext), reader);
    }
    if (std::optional<openpgp::Bytes> octets = unbase64(keytext)) {
      if (!octets->empty() && (octets->front() & 0x80) != 0) return binary_keys(*octets, reader);
    }
  }
  ingest::TextReader text(keytext.size() + 1, reader);
  text.take(keytext);
  text.finish();
}

std::string change_text(const storage::PutResult& result) {
  switch (result.change) {
    case storage::PutResult::Change::kInserted:
      return "stored";
    case storage::PutResult::Change::kMerged:
      return "merged";
    case storage::PutResult::Change::kUnchanged:
      return "unchanged";
    case storage::PutResult::Change::kRejected:
      return "refused";
  }
  return "refused";
}

// Leaves taken empty and replaces the report by one line, so any lines gathered per key are lost
// with it.
Upload refused(unsigned status, std::string text) {
  Upload upload;
  upload.status = status;
  upload.text = std::move(text) + "\n";
  return upload;
}

// too_many_uploads is the answer to a client past its upload limit.
Upload too_many_uploads(const UploadLimiter& limiter, std::chrono::seconds retry_after) {
  // A bound of 0 is left out of the sentence. With 20 keys and 1048576 bytes it reads "20 keys or
  // 1024 KiB"; the shift rounds down to whole KiB.
  const UploadLimit& limit = limiter.limit();
  std::string bound;
  if (limit.keys != 0) bound = std::to_string(limit.keys) + " keys";
  if (limit.bytes != 0) {
    bound += (bound.empty() ? "" : " or ") + std::to_string(limit.bytes >> 10) + " KiB";
  }
  Upload upload = refused(429, "too many uploads from your address: at most " + bound +
                                   " a minute; nothing was stored; try again in " +
                                   std::to_string(retry_after.count()) + " s");
  upload.retry_after = retry_after.count();
  return upload;
}

}  // namespace

// Lowercases the header's side alone, so `type` must be given in lowercase. "Text/Plain ;
// charset=utf-8" is cut at the semicolon, trimmed to "Text/Plain" and matches "text/plain".
bool is_content_type(std::string_view header, std::string_view type) {
  header = header.substr(0, header.find(';'));
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
    header.remove_suffix(1);
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t')) {
    header.remove_prefix(1);
  }
  return header.size() == type.size() &&
         std::equal(header.begin(), header.end(), type.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

std::optional<Upload> admit_upload(UploadLimiter* limiter, std::string_view client, size_t octets) {
  if (!limiter) return std::nullopt;
  // Charges octets and zero keys; take_upload does the reverse, so neither is counted twice for
  // one upload.
  const UploadLimiter::Verdict verdict = limiter->admit(client, 0, octets);
  if (verdict.allowed) return std::nullopt;
  return too_many_uploads(*limiter, verdict.retry_after);
}

// The steps run from cheap to costly: cut, count, charge, prepare, store. The refusals for too
// many keys or a passed limit come before any key is prepared, so they leave the store untouched.
Upload take_upload(storage::Store& store, UploadCommitter* committer, UploadLimiter* limiter,
                   std::string_view client, std::string_view keytext, KeyText form,
                   size_t max_keys) {
  UploadReader reader;
  read_keys(keytext, form, reader);
  // Tested before the limiter, so an upload refused for its size is not charged for its keys.
  if (reader.keys.size() > max_keys) {
    const std::string bound = max_keys == 1
                                  ? std::string("one key per upload here")
                                  : "at most " + std::to_string(max_keys) + " keys per upload";
    return refused(413, bound + "; nothing was stored");
  }
  if (limiter) {
    const UploadLimiter::Verdict verdict = limiter->admit(client, reader.keys.size(), 0);
    if (!verdict.allowed) return too_many_uploads(*limiter, verdict.retry_after);
  }

  const storage::KeyPolicy& policy = store.policy();
  // One entry per key of the upload, filled either by a refusal below or by the put's results; an
  // entry is at no time given both.
  std::vector<std::string> lines(reader.keys.size());
  std::vector<storage::PreparedKey> prepared;
  std::vector<size_t> slot;  // the upload's key of each prepared key
  for (size_t i = 0; i < reader.keys.size(); ++i) {
    UploadedKey& key = reader.keys[i];
    const std::string head = "key " + std::to_string(i + 1) + ": ";
    if (!key.refused.empty()) {
      lines[i] = head + "refused: " + key.refused;
      continue;
    }
    const storage::Digest digest = storage::sha256(key.packets);
    // The fault found in the armor goes along with the packets, so that preparing the key decides
    // what the damage means for it.
    storage::PreparedPackets ready =
        storage::prepare_packets(key.packets, std::move(key.fault), digest, policy);
    key.packets = {};
    if (ready.error || ready.keys.empty()) {
      lines[i] = head + "refused: " + (ready.error ? ready.error->text : "no key");
      continue;
    }
    // One piece may yield several prepared keys. If key 1 gives two and key 2 gives one, slot is
    // 0, 0, 1, and the results still find their way back.
    for (storage::PreparedKey& one : ready.keys) {
      prepared.push_back(std::move(one));
      slot.push_back(i);
    }
  }

  Upload upload;
  // With nothing prepared the store is not called, and the refusals already in lines make up the
  // report.
  if (!prepared.empty()) {
    Result<std::vector<storage::PutResult>> put =
        committer ? committer->put(std::move(prepared)) : store.put(std::move(prepared));
    if (!put) return refused(503, "the store could not take the keys; nothing was stored");
    // Result k is taken to belong to prepared key k; slot has no other link to the results, so a
    // put that reordered or dropped any would mislabel the report.
    for (size_t k = 0; k < put->size(); ++k) {
      const storage::PutResult& result = (*put)[k];
      // Tokens of new user IDs stay unseen: whoever uploads a key need not
      // own its addresses.
      std::string line = "key " + std::to_string(slot[k] + 1) + ": " + change_text(result) + " " +
                         result.record.Fingerprint;
      if (result.change == storage::PutResult::Change::kRejected) {
        line += ": " + result.reason;
      } else {
        // An unchanged key counts as taken, so uploading the same key again still succeeds.
        upload.taken.push_back(result.record.Fingerprint);
      }
      if (result.dropped_certifications > 0) {
        line += " (" + std::to_string(result.dropped_certifications) +
                " certifications by other keys left out by the size limit)";
      }
      for (const auto& subkey : result.refused_subkeys) {
        line += "\n  subkey " + subkey.fingerprint + " left out: " + subkey.reason;
      }
      std::string& at = lines[slot[k]];
      // A second result for the same piece goes on a line of its own under the first, both with
      // the same key number.
      at = at.empty() ? line : at + "\n" + line;
    }
  }

  // Keys come first and notes after them, so a note does not show where in the upload its block
  // stood.
  for (const std::string& line : lines) upload.text += line + "\n";
  for (const std::string& note : reader.notes) upload.text += note + "\n";
  if (upload.taken.empty()) {
    // Nothing was stored: never a 200, which gpg counts as success.
    if (reader.keys.empty()) {
      upload.status = 400;
      upload.text += "no key was uploaded\n";
    } else {
      upload.status = 422;
      upload.text += "no key was stored\n";
    }
  }
  return upload;
}

}  // namespace server
