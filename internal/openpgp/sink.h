// Writer: the sink that serialised octets go to.
//
// The serialiser and the armor encoder write through this interface, so that
// the same code writes into memory, into an encoder, or into a writer that a
// test makes fail. Building packets is the serialiser's (serialize.h).
#ifndef OPENPGP_SINK_H_
#define OPENPGP_SINK_H_

#include <string>

#include "internal/openpgp/bytes.h"
#include "internal/openpgp/error.h"

namespace openpgp {

class Writer {
 public:
  virtual ~Writer() = default;
  // write takes all of `data`, or returns the failure that stopped it.
  virtual Status write(ByteSpan data) = 0;
};

// StringWriter appends to an in-memory text; it never fails.
class StringWriter final : public Writer {
 public:
  Status write(ByteSpan data) override {
    text_.append(as_chars(data));
    return Status::success();
  }
  void reserve(size_t size) { text_.reserve(size); }
  const std::string& text() const { return text_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// BytesWriter appends to an in-memory octet string; it never fails.
class BytesWriter final : public Writer {
 public:
  Status write(ByteSpan data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return Status::success();
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace openpgp

#endif  // OPENPGP_SINK_H_
