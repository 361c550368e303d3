// Where a composed message (message.h) goes: a Maildir that the operator's
// mail system or a person collects from, or a command that takes the
// message on its standard input, as sendmail does.
//
// A message is sent, or the caller hears why not: the Maildir file is in
// new/ only once it is whole on disk (written in tmp/, fsynced, renamed),
// and a command counts as having taken the message only when it read all of
// it and exited with status 0 within its time. Either transport may be
// used from several threads at once.
#ifndef MAIL_TRANSPORT_H_
#define MAIL_TRANSPORT_H_

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/openpgp/error.h"

namespace mail {

class Transport {
 public:
  virtual ~Transport() = default;
  // send hands `message` over; an error (kIo) says why it was not.
  virtual openpgp::Status send(std::string_view message) = 0;
};

// open_maildir makes `dir` and its tmp/, new/ and cur/ (mode 0700) where
// they are missing. An error when `dir`, or one of the three, exists and is
// not a folder, or cannot be made.
openpgp::Result<std::unique_ptr<Transport>> open_maildir(const std::filesystem::path& dir);

// open_command gives a transport that runs `command` through /bin/sh -c for
// each message (its standard output discarded, its standard error the
// server's), and kills it when it has not finished within `timeout`. An
// error for an empty command.
openpgp::Result<std::unique_ptr<Transport>> open_command(std::string command,
                                                         std::chrono::milliseconds timeout);

}  // namespace mail

#endif  // MAIL_TRANSPORT_H_
