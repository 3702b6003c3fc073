// The service's side of the wire formats: request bodies it accepts or
// refuses, and the exact bytes of the results it encodes.
#include "service/wire.h"

#include <gtest/gtest.h>

namespace {

// Each byte becomes two lowercase digits with single spaces between, so the bytes 0x10 0xff give
// "10 ff"; an empty input gives an empty string.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  // The unsigned type matters: where char is signed, a byte from 0x80 up would be negative and c
  // >> 4 would index before the digit table.
  for (unsigned char c : s) {
    o += d[c >> 4];
    o += d[c & 15];
    o += ' ';
  }
  if (!o.empty()) o.pop_back();
  return o;
}

TEST(WireEncode, ResultBytes) {
  // The tags can be worked out by hand. A short string's tag is 100 plus its length, so "result"
  // opens with 0x6a (106); a small number's tag is 200 plus the number, so 19 is 0xdb. 197121 is
  // 0x030201, which gives tag 7 + 3 = 0x0a and then 01 02 03.
  struct row {
    const char* what;
    wval v;
    const char* want;  // encoded value, after the 4-byte length
  } rows[] = {
      {"result 0", wval::hash().set("result", wval::num(0)),
       "10 6a 72 65 73 75 6c 74 c8 ff"},
      {"empty hash", wval::hash(), "10 ff"},
      {"repeated string becomes a reference",
       wval::hash().set("a", wval::str("a")), "10 65 61 96 ff"},
      {"number 19 is small, 20 is not", wval::array().push(wval::num(19)).push(wval::num(20)),
       "11 db 08 14 ff"},
      {"three-byte number", wval::array().push(wval::num(197121)), "11 0a 01 02 03 ff"},
      {"eight-byte number", wval::array().push(wval::num(~0ull)),
       "11 0f ff ff ff ff ff ff ff ff ff"},
      {"booleans", wval::array().push(wval::boolean(false)).push(wval::boolean(true)),
       "11 12 13 ff"},
      {"data", wval::hash().set("data", wval::data(4096)),
       "10 68 64 61 74 61 14 00 10 00 00 00 00 00 00 ff"},
  };
  for (const row& r : rows) {
    std::string enc = wire_encode_result(r.v);
    ASSERT_GE(enc.size(), 4u);
    // The low two of the four length bytes are enough here, as each row encodes to far less than
    // 64 KiB.
    uint32_t len = static_cast<uint8_t>(enc[0]) | (static_cast<uint8_t>(enc[1]) << 8);
    EXPECT_EQ(enc.size() - 4, len) << r.what;
    EXPECT_EQ(r.want, hex(enc.substr(4))) << r.what;
  }
}

TEST(WireEncode, LongStringsAndDistantReferencesRoundTrip) {
  wval v = wval::array();
  // The 300 strings all differ, so each goes out as a literal and s<i> gets reference index i.
  for (int i = 0; i < 300; i++) v.push(wval::str("s" + std::to_string(i)));
  v.push(wval::str("s0")).push(wval::str("s299"));  // references 0 and 299
  // Both sides of the 50-byte limit: 49 bytes still fit the one-byte tag 149, while 50 take tag 0
  // and a length byte. The 70000 bytes below need a three-byte length, tag 2.
  v.push(wval::str(std::string(49, 'x'))).push(wval::str(std::string(50, 'y')));
  v.push(wval::str(std::string(70000, 'z')));
  std::string enc = wire_encode_result(v);
  wval back;
  // The value starts after the four length bytes, which the decoder doesn't expect.
  ASSERT_TRUE(wire_decode_value(reinterpret_cast<const uint8_t*>(enc.data()) + 4, enc.size() - 4,
                                &back));
  ASSERT_EQ(v.items.size(), back.items.size());
  for (size_t i = 0; i < v.items.size(); i++) EXPECT_EQ(v.items[i].s, back.items[i].s) << i;
  // The reference to string 299 takes a two-byte index: tag 5.
  EXPECT_NE(std::string::npos, enc.find(std::string("\x05\x2b\x01", 3)));
  // A 50-byte string needs the long form with a one-byte length.
  EXPECT_NE(std::string::npos, enc.find(std::string("\x00\x32", 2) + std::string(50, 'y')));
}

TEST(WireParse, RequestsAcceptedAndRefused) {
  wrequest r;
  // The smallest form: a head byte holding the name length, the name, and a parameter count of
  // zero.
  ASSERT_TRUE(wire_parse_request(reinterpret_cast<const uint8_t*>("\x03nop\x00"), 5, &r));
  EXPECT_EQ("nop", r.command);
  EXPECT_FALSE(r.has_payload);

  std::string req;
  wparam fd;
  fd.name = "fd";
  fd.type = WP_NUMBER;
  fd.num = 5;
  // A payload length of -1 means no payload, so the head byte is the bare name length 0x0a. 0x42
  // is type 1 in the top two bits with name length 2, and the 23 body bytes give the leading 17
  // 00.
  ASSERT_TRUE(wire_encode_request("file_close", {fd}, -1, &req));
  EXPECT_EQ("17 00 0a 66 69 6c 65 5f 63 6c 6f 73 65 01 42 66 64 05 00 00 00 00 00 00 00", hex(req));
  // The parser takes the body alone, so the two size bytes in front are skipped.
  ASSERT_TRUE(wire_parse_request(reinterpret_cast<const uint8_t*>(req.data()) + 2, req.size() - 2, &r));
  EXPECT_EQ("file_close", r.command);
  ASSERT_TRUE(r.find("fd"));
  EXPECT_EQ(5u, r.find("fd")->num);

  wparam off;
  off.name = "offset";
  off.type = WP_NUMBER;
  ASSERT_TRUE(wire_encode_request("file_pwrite", {fd, off}, 4096, &req));
  // r still holds the previous request here, so this also relies on the parser resetting what it
  // fills.
  ASSERT_TRUE(wire_parse_request(reinterpret_cast<const uint8_t*>(req.data()) + 2, req.size() - 2, &r));
  EXPECT_TRUE(r.has_payload);
  EXPECT_EQ(4096u, r.payload_length);

  struct bad {
    const char* what;
    // Built with explicit lengths, because a plain C string would stop at the first zero byte.
    std::string body;
  } cases[] = {
      {"too short", std::string("\x03", 1)},
      {"name past the end", std::string("\x05nop\x00", 5)},
      {"zero-length name", std::string("\x00\x00", 2)},
      {"payload length cut", std::string("\x83\x01\x02", 3)},
      {"parameter type 3", std::string("\x03nop\x01\xc1x", 7)},
      {"number cut", std::string("\x03nop\x01\x41x\x01\x02", 9)},
      {"string length past the end", std::string("\x03nop\x01\x01x\x09\x00\x00\x00ab", 12)},
      {"boolean missing", std::string("\x03nop\x01\x81x", 7)},
      {"fewer parameters than counted", std::string("\x03nop\x02\x81x\x01", 8)},
      {"bytes left over", std::string("\x03nop\x00\x00", 6)},
  };
  for (const bad& b : cases)
    EXPECT_FALSE(wire_parse_request(reinterpret_cast<const uint8_t*>(b.body.data()), b.body.size(), &r))
        << b.what;
}

TEST(WireDecode, MalformedValuesAreRefused) {
  // Tag 0x96 asks for string 0 before any was read, 0x69 promises five bytes where one follows,
  // and 0x15 (21) lies just past the highest tag below the short strings that has a meaning.
  struct bad {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"reference before any string", std::string("\x10\x96\xff", 3)},
      {"hash without end", std::string("\x10\x65\x61\xc8", 4)},
      {"invalid tag", std::string("\x15", 1)},
      {"string past the end", std::string("\x69\x61", 2)},
      {"empty", std::string()},
  };
  wval v;
  for (const bad& b : cases)
    EXPECT_FALSE(wire_decode_value(reinterpret_cast<const uint8_t*>(b.bytes.data()), b.bytes.size(), &v))
        << b.what;
}


// Copying a stored hash into an answer gives what decoding and encoding it
// again would: the same value, strings shared with the rest of the answer,
// the hook's numbers in their place; a malformed one writes nothing.
TEST(WireCopy, CopiesAsDecodingAndEncodingWould) {
  wval meta = wval::hash();
  meta.set("name", wval::str("report.txt")).set("created", wval::num(1700000000)).set("size", wval::num(5));
  wval entry = wval::hash();
  entry.set("event", wval::str("createfile")).set("time", wval::num(1700000001)).set("metadata", meta);
  entry.set("list", wval::array().push(wval::str("report.txt")).push(wval::boolean(true)));
  wencoder stored;
  stored.value(entry);
  // Into an answer that already holds some of its strings.
  wencoder a, b;
  // Both encoders start with the same strings at index 0 and 1, so the bytes can match only if the
  // copy renumbers its references against the answer instead of keeping the stored ones.
  for (wencoder* e : {&a, &b}) {
    e->begin_hash();
    e->string("event");
    e->string("report.txt");
  }
  wire_copy_hooks plain;
  ASSERT_TRUE(wire_copy_hash(reinterpret_cast<const uint8_t*>(stored.out.data()), stored.out.size(), &a, plain,
                             false));
  b.value(entry);
  EXPECT_EQ(b.out, a.out);
  // Left open, with a hook that writes times as text.
  wire_copy_hooks text;
  text.number = [](void*, wencoder* e, const std::vector<std::string_view>& path, uint64_t v) {
    // The last path element is the key of the number at hand, at whatever depth. Returning false
    // leaves the number to be written as it is, which is why "size" stays 5.
    if (path.back() != "time" && path.back() != "created") return false;
    e->string(std::string("t") + std::to_string(v));
    return true;
  };
  wencoder c;
  ASSERT_TRUE(wire_copy_hash(reinterpret_cast<const uint8_t*>(stored.out.data()), stored.out.size(), &c, text,
                             true));
  // The copy left out the end byte, so a further pair can be added before end() closes the hash.
  c.string("diffid");
  c.number(9);
  c.end();
  wval got;
  ASSERT_TRUE(wire_decode_value(reinterpret_cast<const uint8_t*>(c.out.data()), c.out.size(), &got));
  EXPECT_EQ("t1700000001", got.str_of("time"));
  EXPECT_EQ("t1700000000", got.get("metadata")->str_of("created"));
  EXPECT_EQ(5u, got.get("metadata")->num_of("size"));
  EXPECT_EQ(9u, got.num_of("diffid"));
  // A pair whose key is no string is dropped.
  std::string numkey("\x10\xcd\x65\x61\x65\x61\x65\x62\xff", 9);  // {5: "a", "a": "b"}
  wencoder d;
  ASSERT_TRUE(wire_copy_hash(reinterpret_cast<const uint8_t*>(numkey.data()), numkey.size(), &d, plain, false));
  ASSERT_TRUE(wire_decode_value(reinterpret_cast<const uint8_t*>(d.out.data()), d.out.size(), &got));
  // The first pair is gone along with its value "a"; the key of the second pair is a separate
  // literal and stays.
  EXPECT_EQ((std::vector<std::string>{"a"}), got.keys);
  EXPECT_EQ("b", got.str_of("a"));
  // Some of these fail only after the hash start or a key has been written, others before anything
  // is, such as the array, which is well formed but no hash.
  for (std::string bad : {std::string("\x10\x96\xff", 3), std::string("\x10\x65\x61\xc8", 4),
                          std::string("\x10\x65\x61\x15\xff", 5), std::string("\x69\x61", 2),
                          std::string("\x11\xff", 2), std::string()}) {
    wencoder e;
    // Content from before the copy has to survive the failure byte for byte.
    e.string("kept");
    std::string before = e.out;
    EXPECT_FALSE(wire_copy_hash(reinterpret_cast<const uint8_t*>(bad.data()), bad.size(), &e, plain, false))
        << hex(bad);
    EXPECT_EQ(before, e.out);
  }
}

}  // namespace
