// multipart/form-data as browsers send the upload form, and bodies that
// are not.
#include "internal/service/server/multipart.h"

#include <gtest/gtest.h>

namespace {

using server::multipart_boundary;
using server::parse_multipart;

// What Chromium sends for a form with a text area and a file.
const std::string kBoundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW";
// Each delimiter is "--" before the boundary, which itself starts with four dashes, hence six
// here. The first part has nothing between its blank line and the next delimiter, as an empty text
// area gives. The file's content holds a blank line and a line starting with "--", and neither may
// end the part.
const std::string kBody =
    "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
    "Content-Disposition: form-data; name=\"keytext\"\r\n\r\n"
    "\r\n"
    "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
    "Content-Disposition: form-data; name=\"keyfile\"; filename=\"my \\\"key\\\";1.asc\"\r\n"
    "Content-Type: application/octet-stream\r\n\r\n"
    "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n\r\nxjMEZ...\r\n--not the boundary\r\n"
    "------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n";

TEST(Multipart, ReadsTheFieldsAndFilesABrowserSends) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + kBoundary), kBoundary);
  // The media type is matched without regard to case, the charset parameter is passed over, and
  // the quotes around the boundary are not part of it.
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
  auto parts = parse_multipart(kBoundary, kBody, 4);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "keytext");
  EXPECT_EQ((*parts)[0].filename, "");
  EXPECT_EQ((*parts)[0].content, "");
  EXPECT_EQ((*parts)[1].name, "keyfile");
  // The backslashes before the inner quotes are removed, and the semicolon inside the quoted value
  // does not end the parameter.
  EXPECT_EQ((*parts)[1].filename, "my \"key\";1.asc");
  // The line break before a delimiter belongs to the delimiter, so the content ends without one.
  EXPECT_EQ((*parts)[1].content,
            "-----BEGIN PGP PUBLIC KEY BLOCK-----\r\n\r\nxjMEZ...\r\n--not the boundary");
}

TEST(Multipart, RefusesWhatIsNotAWholeBoundedForm) {
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data",
                           "multipart/form-data; boundary=", "multipart/mixed; boundary=x"}) {
    EXPECT_EQ(multipart_boundary(type), std::nullopt) << type;
  }
  // One character past the 70 that the multipart standard allows for a boundary.
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=" + std::string(71, 'b')),
            std::nullopt);
  // A sound part, so that a body built from it fails only for what follows it or is cut from it.
  // Its first 20 octets end inside the name of the header, at "Content-Disposi".
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nvalue\r\n";
  const std::string bodies[] = {
      "",
      "value",
      part,                                                     // never closed
      part.substr(0, 20),                                       // cut in its headers
      "--b\r\nContent-Type: text/plain\r\n\r\nvalue\r\n--b--",  // no name
      "--b\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nv\r\n--b--",
      "--b\r\nContent-Disposition: form-data; name=\"f\r\n\r\nv\r\n--b--",  // an open quote
      "--b\r\nX: " + std::string(3000, 'x') + "\r\n\r\nv\r\n--b--",  // headers past the bound
      part + "--bX",  // a delimiter not followed by a line break
  };
  for (const std::string& body : bodies)
    EXPECT_EQ(parse_multipart("b", body, 4), std::nullopt) << body;
  std::string many;
  for (int i = 0; i < 5; ++i)
    many += "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n";
  // The bound is inclusive: five parts pass with a limit of 5, and the same five are refused as a
  // whole with 4, not shortened to the first four.
  EXPECT_TRUE(parse_multipart("b", many + "--b--", 5).has_value());
  EXPECT_EQ(parse_multipart("b", many + "--b--", 4), std::nullopt);
}

}  // namespace
