// Both base64 forms: the canonical text of bytes of every tail length, and
// the near misses each form must refuse.

#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using zorvik::base64_decode;
using zorvik::base64_encode;
using zorvik::base64url_decode;
using zorvik::base64url_encode;

TEST(Base64, CanonicalTextOfEveryLength) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xff\xef", "/+8=", "_-8"},
      {std::string(1, '\0'), "AA==", "AA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_EQ(base64_decode(c.standard), c.bytes);
    EXPECT_EQ(base64url_decode(c.url), c.bytes);
  }
  // Every byte value at every tail length survives both forms.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (std::size_t n = 0; n <= 6; ++n) {
    const auto bytes = all.substr(n);
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << n;
  }
}

TEST(Base64, RefusesEveryOtherText) {
  enum Form { Standard, Url };
  struct Case {
    Form form;
    std::string text;
  } cases[] = {
      // Bits beyond the last byte.
      {Standard, "Zh=="},
      {Standard, "Zm9="},
      {Url, "Zh"},
      {Url, "Zm9"},
      // Wrong padding.
      {Standard, "Zg"},
      {Standard, "Zm8"},
      {Standard, "Zg="},
      {Standard, "Zg==="},
      {Standard, "Zm8=="},
      {Standard, "Z==="},
      {Standard, "===="},
      {Standard, "="},
      {Standard, "Zg=A"},
      {Standard, "Zg==Zg=="},
      {Standard, "Zm9v===="},
      // Padding in the URL-safe form.
      {Url, "Zg=="},
      {Url, "Zm8="},
      {Url, "="},
      // Characters of the other alphabet.
      {Standard, "-_8="},
      {Standard, "-A=="},
      {Standard, "_w=="},
      {Url, "Zm9v+A"},
      {Url, "Zm9v/A"},
      // White space anywhere.
      {Standard, "Zm9v\n"},
      {Standard, " Zm9v"},
      {Standard, "Zm 9v"},
      {Standard, "Zg==\r\n"},
      {Url, "Zm9v\n"},
      {Url, "Zm\t9v"},
      // A last group of one character.
      {Url, "Z"},
      {Url, "Zm9vZ"},
      {Standard, "Zm9vZ==="},
      // Bytes outside both alphabets.
      {Standard, std::string("Zm9", 3) + '\0'},
      {Url, "Zm9\xff"},
  };
  for (const auto& c : cases) {
    const auto decoded = c.form == Standard ? base64_decode(c.text) : base64url_decode(c.text);
    EXPECT_EQ(decoded, std::nullopt) << (c.form == Standard ? "standard " : "url ") << c.text;
  }
}

TEST(Base64, WhatEitherFormAcceptsIsItsOwnEncoding) {
  // Every text of up to five symbols drawn from both alphabets' edges, the
  // padding and a few strangers: an accepted text is the one encoding of what
  // it decodes to, so no two texts ever stand for the same bytes.
  const std::string symbols = "ABPQgwz9+/-_= ";
  std::size_t accepted = 0;
  for (std::size_t len = 0; len <= 5; ++len) {
    std::size_t total = 1;
    for (std::size_t k = 0; k < len; ++k) total *= symbols.size();
    for (std::size_t i = 0; i < total; ++i) {
      std::string text;
      for (std::size_t k = 0, r = i; k < len; ++k, r /= symbols.size()) text += symbols[r % symbols.size()];
      if (auto bytes = base64_decode(text)) {
        ++accepted;
        ASSERT_EQ(base64_encode(*bytes), text);
      }
      if (auto bytes = base64url_decode(text)) {
        ++accepted;
        ASSERT_EQ(base64url_encode(*bytes), text);
      }
    }
  }
  EXPECT_GT(accepted, 1000u);
}

}  // namespace
