// Reading a multipart/form-data body (RFC 7578), the form encoding that a
// browser uses for a form with a file in it: the upload page's. Its parts
// are split at the boundary that the Content-Type names; each part's
// headers are read for its field name and file name only. Bounded: a body
// with more parts than asked for, or a part whose headers pass
// kMaxPartHeaders, is refused, so a request cannot make the routes hold an
// unbounded list. The body itself is bounded by the server.
#ifndef SERVER_MULTIPART_H_
#define SERVER_MULTIPART_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server {

// kMaxPartHeaders bounds the headers of one part, in octets.
inline constexpr size_t kMaxPartHeaders = 2048;

// FormPart is one field of the form.
struct FormPart {
  std::string name;      // the field's name
  std::string filename;  // the file's name as the browser sent it; empty for a plain field
  std::string content;   // the field's value, or the file's octets, as sent
};

// multipart_boundary gives the boundary of a multipart/form-data
// Content-Type (quoted or not); nullopt for another type or a boundary
// that RFC 2046 does not allow (empty, past 70 characters).
std::optional<std::string> multipart_boundary(std::string_view content_type);

// parse_multipart splits `body` into its parts. Nullopt for a body that
// does not begin with the boundary or end with its closing one, a part
// without a Content-Disposition of form-data with a name, or more than
// `max_parts` parts.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view boundary,
                                                     std::string_view body, size_t max_parts);

}  // namespace server

#endif  // SERVER_MULTIPART_H_
