#include "internal/cmd/keystore/export.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "internal/cmd/keystore/state.h"
#include "internal/openpgp/armor.h"
#include "internal/openpgp/crypto.h"
#include "internal/openpgp/keyring.h"
#include "internal/service/storage/hex.h"
#include "internal/service/storage/io.h"
#include "internal/service/storage/json.h"
#include "internal/service/storage/output_file.h"

namespace keystore {
namespace {

using openpgp::Error;
using openpgp::Result;
using openpgp::Status;
using storage::OutputFile;

// kWriteSize is how much output is gathered before a write.
constexpr size_t kWriteSize = size_t{1} << 20;
// kMaxStateLine bounds a line of a state file: a key's text is held to
// kDefaultMaxKeyText, which its escapes grow by a few percent.
constexpr size_t kMaxStateLine = 4 * storage::kDefaultMaxKeyText;
// kStateBatch is how many keys of a state file go in one put.
constexpr size_t kStateBatch = 1000;

void report(const std::string& line) { (void)storage::write_all(STDERR_FILENO, line + "\n"); }

Error output_error(const std::string& name, int error) {
  return Error::io(name + ": " + std::strerror(error));
}

// Sink takes the keys' texts in order and writes them to one output, or to
// files of N keys each, with their digests.
class Sink {
 public:
  Sink(const ExportOptions& options, std::string extension, std::string format)
      : options_(options), extension_(std::move(extension)), format_(std::move(format)) {}

  Status open() {
    if (options_.split == 0) return open_file(options_.output.value_or("-"), OutputFile::Accept::kStream);
    if (::mkdir(options_.split_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return output_error(options_.split_dir, errno);
    }
    struct stat st {};
    if (::stat(options_.split_dir.c_str(), &st) != 0) return output_error(options_.split_dir, errno);
    if (!S_ISDIR(st.st_mode)) return output_error(options_.split_dir, ENOTDIR);
    return Status::success();
  }

  Status add(std::string_view text) {
    if (options_.split != 0 && !file_) {
      char name[32];
      std::snprintf(name, sizeof name, "keys-%04zu.", files_.size());
      files_.push_back({name + extension_, 0, {}});
      if (Status s = open_file(options_.split_dir + "/" + files_.back().name,
                               OutputFile::Accept::kFileOnly);
          !s) {
        return s;
      }
      Result<openpgp::crypto::Hasher> hasher = openpgp::crypto::Hasher::create(
          static_cast<uint8_t>(openpgp::crypto::HashAlgorithm::kSha256));
      if (!hasher) return hasher.error();
      hasher_.emplace(std::move(*hasher));
    }
    if (hasher_) hasher_->update(openpgp::as_bytes(text));
    pending_.append(text);
    ++keys_;
    if (!files_.empty()) ++files_.back().keys;
    if (pending_.size() >= kWriteSize) {
      if (Status s = flush(); !s) return s;
    }
    if (options_.split != 0 && files_.back().keys == options_.split) return close_file();
    return Status::success();
  }

  // finish completes the last file and, for --split, writes the metadata.
  Status finish() {
    if (options_.split == 0) return close_file();
    if (file_) {
      if (Status s = close_file(); !s) return s;
    }
    std::string meta = "{\"format\":\"" + format_ + "\",\"keys\":" + std::to_string(keys_) +
                       ",\"files\":[";
    for (size_t i = 0; i < files_.size(); ++i) {
      if (i != 0) meta.push_back(',');
      meta += "{\"name\":\"" + files_[i].name + "\",\"keys\":" + std::to_string(files_[i].keys) +
              ",\"sha256\":\"" + files_[i].sha256 + "\"}";
    }
    meta += "]}\n";
    if (Status s = open_file(options_.split_dir + "/metadata.json", OutputFile::Accept::kFileOnly);
        !s) {
      return s;
    }
    pending_ = std::move(meta);
    return close_file();
  }

  void abandon() {
    if (file_) file_->abandon();
  }

  size_t keys() const { return keys_; }
  size_t files_done() const { return files_done_; }

 private:
  Status open_file(const std::string& path, OutputFile::Accept accept) {
    int error = 0;
    file_ = OutputFile::open(path, accept, &error);
    name_ = path == "-" ? std::string("standard output") : path;
    if (!file_) return output_error(name_, error);
    return Status::success();
  }

  Status flush() {
    if (pending_.empty()) return Status::success();
    if (const int error = file_->write(pending_); error != 0) return output_error(name_, error);
    pending_.clear();
    return Status::success();
  }

  Status close_file() {
    if (Status s = flush(); !s) return s;
    if (const int error = file_->commit(); error != 0) return output_error(name_, error);
    file_.reset();
    if (hasher_) {
      Result<openpgp::Bytes> digest = hasher_->finish();
      hasher_.reset();
      if (!digest) return digest.error();
      files_.back().sha256 = storage::hex_text(*digest, storage::HexCase::kLower);
      ++files_done_;
    }
    return Status::success();
  }

  struct File {
    std::string name;
    size_t keys;
    std::string sha256;
  };
  const ExportOptions& options_;
  const std::string extension_;
  const std::string format_;
  std::unique_ptr<OutputFile> file_;
  std::string name_;
  std::string pending_;
  std::optional<openpgp::crypto::Hasher> hasher_;
  std::vector<File> files_;
  size_t files_done_ = 0;
  size_t keys_ = 0;
};

// unit gives what an export writes of `key`, or nothing for a key it
// leaves out (--published, a key with no verified user ID).
Result<std::optional<std::string>> unit(const ExportOptions& options, const storage::KeyRow& key) {
  std::string out;
  if (options.with_state) {
    append_state_line(out, key);
    return std::optional<std::string>(std::move(out));
  }
  std::string text;
  if (options.published) {
    Result<storage::KeyRow> shown = storage::verified_part(key);
    if (!shown) return Error{shown.error().kind, "key " + key.fingerprint + ": " + shown.error().text};
    if (shown->uids.empty()) return std::optional<std::string>();
    text = std::move(shown->packet);
  }
  const std::string& armored = options.published ? text : key.packet;
  if (options.binary) {
    Result<openpgp::ArmorBlock> block = openpgp::decode_armor(openpgp::as_bytes(armored));
    if (!block) {
      return Error{block.error().kind, "key " + key.fingerprint + ": " + block.error().text};
    }
    out.assign(openpgp::as_chars(block->body));
  } else {
    out = armored;
    if (!out.ends_with('\n')) out.push_back('\n');
  }
  return std::optional<std::string>(std::move(out));
}

// LineReader reads lines of at most kMaxStateLine octets from a descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // next gives the next line without its line feed; nothing at the end.
  // *error is the errno of a failed read, or EFBIG for a line too long.
  std::optional<std::string> next(int* error) {
    for (;;) {
      const size_t feed = buffer_.find('\n', start_);
      if (feed != std::string::npos) {
        std::string line = buffer_.substr(start_, feed - start_);
        start_ = feed + 1;
        return line;
      }
      if (buffer_.size() - start_ > kMaxStateLine) {
        *error = EFBIG;
        return std::nullopt;
      }
      buffer_.erase(0, start_);
      start_ = 0;
      char chunk[1 << 16];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = errno;
        return std::nullopt;
      }
      if (n == 0) {
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        return line;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t start_ = 0;
};

// prepared_from_state makes a line's key ready to be stored with the line's
// states.
Result<storage::PreparedKey> prepared_from_state(const StateEntry& entry,
                                                 const storage::KeyPolicy& policy) {
  Result<openpgp::Entity> read = storage::read_stored_text(entry.packet, policy);
  if (!read) return read.error();
  Result<storage::PreparedKey> key = storage::prepare_key(std::move(read).value(), entry.input, policy);
  if (!key) return key.error();
  if (key->row.fingerprint != entry.fingerprint) {
    return Error::invalid_data("the text is the key " + key->row.fingerprint);
  }
  if (key->row.uids.size() != entry.uids.size()) {
    return Error::invalid_data("the text holds " + std::to_string(key->row.uids.size()) +
                               " user IDs, the line " + std::to_string(entry.uids.size()));
  }
  for (size_t i = 0; i < entry.uids.size(); ++i) {
    storage::UidRow& uid = key->row.uids[i];
    uid.verified = entry.uids[i].verified;
    uid.token_digest = entry.uids[i].token_digest;
    // The fresh token the preparation made is no one's: it is never shown.
    uid.token.clear();
  }
  return key;
}

// StateLoad stores the keys of state lines, a batch of kStateBatch in
// each put, and counts what the puts did.
//
// A key that holds revocations by designated revokers is stored only
// after every other key of the files: its revocations are checked
// against the revokers' stored keys, and an export holds a key before a
// revoker stored later, in one batch with it, or after it in a later one.
// Such keys wait in a temporary file, not in memory, and are stored twice
// over: the second time merges the revocations whose revokers themselves
// waited and came in a later batch, or later in the same one.
class StateLoad {
 public:
  enum class Pass { kFirst, kWaited, kAgain };

  explicit StateLoad(storage::Store& store) : store_(store) {}
  ~StateLoad() {
    if (waiting_) std::fclose(waiting_);
  }
  StateLoad(const StateLoad&) = delete;
  StateLoad& operator=(const StateLoad&) = delete;

  int status() const { return status_; }
  bool failed() const { return status_ == 2; }
  void fail(const std::string& line) {
    report(line);
    status_ = 2;
  }

  // take stores the key of `line` (read at `place`), or in Pass::kFirst
  // keeps it for later when it holds revocations by designated revokers.
  // False once the store or the temporary file has failed.
  bool take(const std::string& place, const std::string& line, Pass pass) {
    Result<StateEntry> entry = parse_state_line(line);
    if (!entry) {
      if (pass == Pass::kFirst) lost(place, entry.error().text);
      return true;
    }
    if (pass == Pass::kFirst) ++read_;
    Result<storage::PreparedKey> key = prepared_from_state(*entry, store_.policy());
    if (!key) {
      if (pass == Pass::kFirst) lost(place, key.error().text);
      return true;
    }
    if (pass == Pass::kFirst && key->revoker_revocations > 0) return keep(place, line);
    // A key stored again from the digest it was stored from is left as it
    // is, unread: the first time, the digest is one no input has, and the
    // second time the line's own, which the merge leaves in its place.
    if (pass == Pass::kWaited) key->row.input = storage::Digest{};
    batch_.push_back(std::move(*key));
    places_.push_back(place);
    if (batch_.size() >= kStateBatch) return put(pass);
    return true;
  }

  // finish stores what is left of the batch, then the keys kept for later.
  void finish() {
    if (!put(Pass::kFirst) || !waiting_) return;
    for (const Pass pass : {Pass::kWaited, Pass::kAgain}) {
      if (std::fflush(waiting_) != 0 || ::lseek(::fileno(waiting_), 0, SEEK_SET) != 0) {
        fail(std::string("keystore: a temporary file: ") + std::strerror(errno));
        return;
      }
      LineReader lines(::fileno(waiting_));
      int error = 0;
      while (std::optional<std::string> place = lines.next(&error)) {
        std::optional<std::string> line = lines.next(&error);
        if (!line) break;
        if (!take(*place, *line, pass)) return;
      }
      if (error != 0) {
        fail(std::string("keystore: a temporary file: ") + std::strerror(error));
        return;
      }
      if (!put(pass)) return;
    }
  }

  std::string summary() const {
    return "keystore: " + std::to_string(read_) + (read_ == 1 ? " key" : " keys") +
           " read with their states: " + std::to_string(inserted_) + " inserted, " +
           std::to_string(merged_) + " merged, " + std::to_string(unchanged_) + " unchanged";
  }

 private:
  void lost(const std::string& place, const std::string& why) {
    report("keystore: " + place + ": " + why);
    status_ = std::max(status_, 1);
  }

  // keep writes a line and its place to the temporary file, the place with
  // no line feed in it.
  bool keep(std::string place, const std::string& line) {
    if (!waiting_ && !(waiting_ = std::tmpfile())) {
      fail(std::string("keystore: a temporary file: ") + std::strerror(errno));
      return false;
    }
    std::replace(place.begin(), place.end(), '\n', '?');
    place.push_back('\n');
    if (std::fwrite(place.data(), 1, place.size(), waiting_) != place.size() ||
        std::fwrite(line.data(), 1, line.size(), waiting_) != line.size() ||
        std::fputc('\n', waiting_) == EOF) {
      fail(std::string("keystore: a temporary file: ") + std::strerror(errno));
      return false;
    }
    return true;
  }

  // put stores the batch. The second put of a kept key counts nothing
  // again: it only completes the first.
  bool put(Pass pass) {
    if (batch_.empty()) return true;
    Result<std::vector<storage::PutResult>> results = store_.put(std::move(batch_));
    batch_.clear();
    if (!results) {
      fail("keystore: " + results.error().text);
      return false;
    }
    for (size_t i = 0; i < results->size(); ++i) {
      const storage::PutResult::Change change = (*results)[i].change;
      if (change == storage::PutResult::Change::kRejected) {
        lost(places_[i], (*results)[i].reason);
      } else if (pass == Pass::kAgain) {
        continue;
      } else if (change == storage::PutResult::Change::kInserted) {
        ++inserted_;
      } else if (change == storage::PutResult::Change::kMerged) {
        ++merged_;
      } else {
        ++unchanged_;
      }
    }
    places_.clear();
    return true;
  }

  storage::Store& store_;
  std::vector<storage::PreparedKey> batch_;
  std::vector<std::string> places_;
  std::FILE* waiting_ = nullptr;
  int status_ = 0;
  size_t read_ = 0, inserted_ = 0, merged_ = 0, unchanged_ = 0;
};

}  // namespace

ingest::OptionRead read_export_option(int argc, char** argv, int* i, ExportOptions* options) {
  const std::string_view arg = argv[*i];
  const std::string_view name = arg.substr(0, arg.find('='));
  ingest::OptionRead read;
  const auto flag = [&](bool& member) {
    read.taken = true;
    member = true;
  };
  if (arg == "--binary") {
    flag(options->binary);
  } else if (arg == "--armor") {
    flag(options->armor);
  } else if (arg == "--published") {
    flag(options->published);
  } else if (arg == "--with-state") {
    flag(options->with_state);
  } else if (name == "-o" || name == "--output") {
    read.taken = true;
    std::optional<std::string_view> value = ingest::option_value(argc, argv, i, name);
    if (!value || value->empty()) {
      read.error = std::string(name) + " needs a FILE";
    } else {
      options->output = std::string(*value);
    }
  } else if (name == "--split") {
    read.taken = true;
    std::optional<std::string_view> value = ingest::option_value(argc, argv, i, name);
    size_t n = 0;
    if (!value || std::from_chars(value->data(), value->data() + value->size(), n).ptr !=
                      value->data() + value->size() ||
        n == 0) {
      read.error = "--split needs a number of keys above 0 and a DIR";
    } else if (*i + 1 >= argc || argv[*i + 1][0] == '\0') {
      read.error = "--split needs a DIR after its number";
    } else {
      options->split = n;
      options->split_dir = argv[++*i];
    }
  }
  if (read.taken && options->first_given.empty()) options->first_given = std::string(name);
  return read;
}

std::string export_misuse(const ExportOptions& options, std::string_view command) {
  if (options.first_given.empty()) return {};
  if (command == "load") {
    if (options.with_state && !options.binary && !options.armor && !options.published &&
        !options.output && options.split == 0) {
      return {};
    }
    return "only --with-state of export's options is for load";
  }
  if (command != "export") {
    return options.first_given + " is for export, not " + std::string(command);
  }
  if (options.binary && options.armor) return "--binary and --armor exclude each other";
  if (options.with_state && (options.binary || options.armor || options.published)) {
    return "--with-state has its own form: not with --binary, --armor or --published";
  }
  if (options.output && options.split != 0) return "-o and --split exclude each other";
  return {};
}

int run_export(const ExportOptions& options, storage::Store& store, bool quiet) {
  const std::string extension = options.with_state ? "jsonl" : options.binary ? "pgp" : "asc";
  const std::string format = options.with_state ? "state" : options.binary ? "binary" : "armor";
  Sink sink(options, extension, format);
  Status done = sink.open();
  if (done) {
    done = store.scan([&](const storage::StoredKey& key) -> Status {
      Result<std::optional<std::string>> text = unit(options, key.row);
      if (!text) return text.error();
      if (!*text) return Status::success();
      return sink.add(**text);
    });
  }
  if (done) done = sink.finish();
  if (!done) {
    sink.abandon();
    std::string line = "keystore: export: " + done.error().text;
    if (options.split != 0 && sink.files_done() != 0) {
      line += "; " + std::to_string(sink.files_done()) + " complete files stay in " +
              options.split_dir + ", without metadata.json";
    }
    report(line);
    return 2;
  }
  if (!quiet) {
    report("keystore: exported " + std::to_string(sink.keys()) +
           (sink.keys() == 1 ? " key" : " keys"));
  }
  return 0;
}

int run_load_state(const std::vector<std::string>& files, storage::Store& store, bool quiet) {
  // A bulk load that was stopped left the indexes to the next load: this
  // one builds them first, as a load that is not a bulk load does.
  openpgp::Status built = store.build_indexes();
  if (!built) {
    report("keystore: " + built.error().text);
    return 2;
  }
  StateLoad load(store);
  for (const std::string& file : files) {
    const bool standard_input = file == "-";
    const std::string name = standard_input ? std::string("standard input") : file;
    const int fd = standard_input ? STDIN_FILENO : ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      load.fail("keystore: " + name + ": " + std::strerror(errno));
      continue;
    }
    LineReader lines(fd);
    size_t number = 0;
    int error = 0;
    while (std::optional<std::string> line = lines.next(&error)) {
      ++number;
      if (line->empty()) continue;
      if (!load.take(name + ": line " + std::to_string(number), *line, StateLoad::Pass::kFirst)) {
        break;
      }
    }
    if (error != 0) {
      load.fail("keystore: " + name + ": line " + std::to_string(number + 1) + ": " +
                std::strerror(error));
    }
    if (!standard_input) ::close(fd);
    if (load.failed()) break;
  }
  if (!load.failed()) load.finish();
  if (!quiet) report(load.summary());
  return load.status();
}

}  // namespace keystore
