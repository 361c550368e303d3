// Errors as values for the OpenPGP layer.
//
// Hostile input is the normal case for a key server, so nothing in this layer
// throws or exits: every operation that can fail returns a Result<T> or a
// Status, and the caller looks at it at once. An Error carries a closed kind,
// on which the key-ring reader bases its decisions (drop a key, or end the
// read), and the full text that reaches the user.
#ifndef OPENPGP_ERROR_H_
#define OPENPGP_ERROR_H_

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace openpgp {

enum class ErrorKind {
  kInvalidArgument,   // "openpgp: invalid argument: ..."
  kInvalidData,       // "openpgp: invalid data: ...": the key is dropped
  kUnsupported,       // "openpgp: unsupported feature: ...": the key is dropped
  kUnknownPacket,     // "openpgp: unknown critical packet type: N"
  kInvalidSignature,  // "openpgp: invalid signature: ..."
  kUnexpectedEof,     // "unexpected EOF": input cut short
  kCorruptArmor,      // the armor body cannot be decoded; ends any read
  kInternal,          // a library below us failed (allocation, OpenSSL state)
  kIo,                // an underlying writer failed
};

struct Error {
  ErrorKind kind;
  std::string text;

  static Error invalid_argument(std::string_view detail) {
    return {ErrorKind::kInvalidArgument, concat("openpgp: invalid argument: ", detail)};
  }
  static Error invalid_data(std::string_view detail) {
    return {ErrorKind::kInvalidData, concat("openpgp: invalid data: ", detail)};
  }
  static Error unsupported(std::string_view detail) {
    return {ErrorKind::kUnsupported, concat("openpgp: unsupported feature: ", detail)};
  }
  static Error unknown_packet(unsigned tag) {
    return {ErrorKind::kUnknownPacket,
            concat("openpgp: unknown critical packet type: ", std::to_string(tag))};
  }
  static Error invalid_signature(std::string_view detail) {
    return {ErrorKind::kInvalidSignature, concat("openpgp: invalid signature: ", detail)};
  }
  static Error unexpected_eof() { return {ErrorKind::kUnexpectedEof, "unexpected EOF"}; }
  static Error corrupt_armor(std::string_view detail) {
    return {ErrorKind::kCorruptArmor, concat("openpgp: invalid data: ", detail)};
  }
  static Error internal(std::string_view detail) {
    return {ErrorKind::kInternal, std::string(detail)};
  }
  static Error io(std::string_view detail) { return {ErrorKind::kIo, std::string(detail)}; }

 private:
  static std::string concat(std::string_view a, std::string_view b) {
    std::string s;
    s.reserve(a.size() + b.size());
    s.append(a).append(b);
    return s;
  }
};

// Result<T> holds either a T or an Error. It has no default constructor, so
// `return {};` can never pass for success.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT: implicit by design

  explicit operator bool() const { return v_.index() == 0; }
  bool ok() const { return v_.index() == 0; }

  T& value() & {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok() && "value() of a failed Result");
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& {
    assert(!ok() && "error() of a successful Result");
    return std::get<1>(v_);
  }
  Error&& error() && {
    assert(!ok() && "error() of a successful Result");
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, Error> v_;
};

// Status is the Result of an operation that yields nothing but success.
class [[nodiscard]] Status {
 public:
  static Status success() { return Status(); }
  Status(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit

  explicit operator bool() const { return ok_; }
  bool ok() const { return ok_; }
  const Error& error() const& {
    assert(!ok_ && "error() of a successful Status");
    return error_;
  }
  Error&& error() && {
    assert(!ok_ && "error() of a successful Status");
    return std::move(error_);
  }

 private:
  Status() : error_{ErrorKind::kInternal, {}}, ok_(true) {}
  Error error_;
  bool ok_;
};

}  // namespace openpgp

#endif  // OPENPGP_ERROR_H_
