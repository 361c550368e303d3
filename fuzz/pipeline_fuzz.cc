// The whole road of a block: armored text, keys, records, JSON. No crash,
// one record per key, and the JSON text is valid and holds no raw line feed.
#include "fuzz/fuzz_support.h"
#include "internal/openpgp/keyring.h"
#include "internal/service/storage/converter.h"
#include "internal/service/storage/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto keys = openpgp::read_key_ring({data, size});
  if (!keys) {
    fuzz::check(!keys.error().text.empty(), "a failure has a text");
    return 0;
  }
  storage::PGPkeyList records = storage::ConverterPgpToService(*keys);
  fuzz::check(records.has_value() == !keys->empty(), "absent list exactly when there are no keys");
  if (records) fuzz::check(records->size() == keys->size(), "one record per key");
  std::string json = storage::to_json(records);
  fuzz::check(fuzz::valid_json(json), "the JSON text is valid");
  fuzz::check(json.find('\n') == std::string::npos, "no raw line feed in the JSON text");
  return 0;
}
