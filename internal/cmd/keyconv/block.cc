#include "internal/cmd/keyconv/block.h"

#include "internal/cmd/keyconv/split.h"
#include "internal/openpgp/packet.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/json.h"

namespace keyconv {
namespace {

bool drops_key(const openpgp::Error& e) {
  return e.kind == openpgp::ErrorKind::kInvalidData || e.kind == openpgp::ErrorKind::kUnsupported;
}

bool all_packets_parse(openpgp::ByteSpan packets) {
  openpgp::PacketReader reader(packets);
  for (;;) {
    auto p = reader.next();
    if (!p) return false;
    if (!*p) return true;
  }
}

}  // namespace

KeyReading read_key(openpgp::ByteSpan packets, bool check_packets) {
  KeyReading r;
  auto keys = openpgp::read_key_ring_packets(packets);
  if (keys) {
    r.keys = std::move(keys).value();
    return r;
  }
  r.outcome.error = std::move(keys).error();
  if (check_packets) r.outcome.clean = all_packets_parse(packets);
  return r;
}

std::vector<std::pair<size_t, size_t>> split_keys(openpgp::ByteSpan packets) {
  std::vector<std::pair<size_t, size_t>> runs;
  KeySplitter splitter;
  size_t start = 0;
  for (;;) {
    Cut cut = splitter.next(packets.subspan(start), true);
    if (cut.kind == Cut::Kind::kKey) {
      runs.emplace_back(start, cut.offset);
      start += cut.offset;
      continue;
    }
    if (cut.offset > 0 && splitter.holds_packets()) runs.emplace_back(start, cut.offset);
    return runs;
  }
}

BlockVerdict judge_block(openpgp::ByteSpan body, std::span<const KeyOutcome> keys) {
  BlockVerdict verdict;
  bool clean = true;
  for (const KeyOutcome& k : keys) clean = clean && k.clean;

  if (clean) {
    // Nothing fails below the keys, so the reader reads each key as it reads
    // it alone and goes on after each dropped one. Only a failure that is no
    // key's fault (a check that could not be made) ends the whole read.
    for (size_t i = 0; i < keys.size(); ++i) {
      if (!keys[i].error) continue;
      if (!drops_key(*keys[i].error)) {
        verdict.failure = *keys[i].error;
        verdict.dropped.clear();
        return verdict;
      }
      verdict.dropped.push_back({i + 1, *keys[i].error});
    }
    return verdict;
  }

  // A packet that does not parse may end the whole read, depending on where
  // the reader meets it; the whole read tells.
  verdict.from_parts = false;
  auto whole = openpgp::read_key_ring_packets(body);
  const KeyOutcome* last_failed = nullptr;
  bool any_read = false;
  bool all_drops = true;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!keys[i].error) {
      any_read = true;
      continue;
    }
    last_failed = &keys[i];
    all_drops = all_drops && drops_key(*keys[i].error);
    verdict.dropped.push_back({i + 1, *keys[i].error});
  }
  if (whole) {
    verdict.keys = std::move(whole).value();
    return verdict;
  }
  // The read failed: either with the last dropped key's text, every key
  // being dropped, or with a failure that ended it.
  const bool every_key_dropped = !any_read && all_drops && last_failed != nullptr &&
                                 last_failed->error->text == whole.error().text;
  if (!every_key_dropped) {
    verdict.failure = std::move(whole).error();
    verdict.dropped.clear();
  }
  return verdict;
}

BlockReading read_block(openpgp::ByteSpan body, std::optional<openpgp::Error> fault) {
  BlockReading reading;
  if (fault) {
    auto whole = openpgp::read_key_ring_packets(body, std::move(fault));
    if (whole) {
      reading.keys = std::move(whole).value();
    } else {
      reading.failure = std::move(whole).error();
    }
    return reading;
  }
  std::vector<KeyReading> parts;
  std::vector<KeyOutcome> outcomes;
  for (auto [offset, size] : split_keys(body)) {
    parts.push_back(read_key(body.subspan(offset, size), true));
    outcomes.push_back(parts.back().outcome);
  }
  BlockVerdict verdict = judge_block(body, outcomes);
  reading.failure = std::move(verdict.failure);
  reading.dropped = std::move(verdict.dropped);
  if (reading.failure) return reading;
  if (!verdict.from_parts) {
    reading.keys = std::move(verdict.keys);
    return reading;
  }
  for (KeyReading& part : parts) {
    for (openpgp::Entity& e : part.keys) reading.keys.push_back(std::move(e));
  }
  return reading;
}

std::vector<std::string> key_records(const std::vector<openpgp::Entity>& keys) {
  std::vector<std::string> records;
  storage::PGPkeyList converted = storage::ConverterPgpToService(keys);
  if (!converted) return records;
  records.reserve(converted->size());
  for (const storage::PGPkey& key : *converted) {
    std::string& text = records.emplace_back();
    storage::append_json_key(text, key);
  }
  return records;
}

}  // namespace keyconv
