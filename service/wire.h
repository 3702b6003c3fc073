// The server side of the binary protocol's formats: parsing a request body,
// encoding a result (strings that repeat become back-references, numbers in
// their shortest form), and a generic value tree `wval` that the change
// history stores and that tests decode answers into. Also the client-side
// request encoder and result decoder that the service's own tests use, kept
// apart from lib/binapi on purpose so that neither side can hide a fault of
// the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// ---- Requests --------------------------------------------------------------

enum { WP_STRING = 0, WP_NUMBER = 1, WP_BOOL = 2 };

struct wparam {
  std::string name;
  int type = WP_STRING;
  std::string str;   // string value
  uint64_t num = 0;  // number, or boolean 0/1
};

struct wrequest {
  std::string command;
  std::vector<wparam> params;  // in wire order
  bool has_payload = false;
  uint64_t payload_length = 0;

  // First parameter of that name, or nullptr.
  const wparam* find(const char* name) const;
};

// Parses the L bytes that follow a request's length field. false when the
// body is malformed (bad lengths, bad parameter type, bytes left over).
bool wire_parse_request(const uint8_t* body, size_t len, wrequest* out);

// Encodes a request (length field, body). false when it would not fit in
// the 16-bit length. payload_length < 0: no payload.
bool wire_encode_request(const std::string& command, const std::vector<wparam>& params,
                         int64_t payload_length, std::string* out);

// ---- Values ----------------------------------------------------------------

struct wval {
  enum kind_t { STRING, NUMBER, BOOL, ARRAY, HASH, DATA } kind = HASH;
  std::string s;
  uint64_t n = 0;  // number, boolean 0/1, data length
  std::vector<wval> items;         // array items, or hash values
  std::vector<std::string> keys;   // hash keys, one per item

  static wval str(std::string v);
  static wval num(uint64_t v);
  static wval boolean(bool v);
  static wval data(uint64_t len);
  static wval array();
  static wval hash();
  wval& set(const std::string& key, wval v);  // appends a pair to a hash
  wval& push(wval v);                         // appends an item to an array
  // The value of the first pair with that key, or nullptr.
  const wval* get(const char* key) const;
  wval* get_mut(const char* key);
  // Number under key, or dflt when missing or not a number.
  uint64_t num_of(const char* key, uint64_t dflt = 0) const;
  std::string str_of(const char* key) const;
};

// Encodes one value (tag form) and appends it to out; the string table
// numbers strings in the order they are written, keys and values alike.
struct wencoder {
  std::string out;
  // false: every string is written out in full (a value that will be copied
  // into other values on its own, as the history stores its entries).
  bool refs = true;
  void value(const wval& v);
  void string(std::string_view s);
  void number(uint64_t v);
  void boolean(bool b) { out.push_back(b ? 19 : 18); }
  void data(uint64_t len);
  void begin_hash() { out.push_back(16); }
  void begin_array() { out.push_back(17); }
  void end() { out.push_back(static_cast<char>(255)); }
  void reset() {
    out.clear();
    strings_.clear();
    count_ = 0;
  }
  // A point to come back to: rollback() forgets what was written since
  // mark(), the strings taken into the table too; unmark() keeps it. One
  // mark at a time.
  void mark();
  void rollback();
  void unmark();

 private:
  struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  void literal(std::string_view s);
  std::unordered_map<std::string, uint32_t, text_hash, std::equal_to<>> strings_;  // text -> first index
  uint32_t count_ = 0;                                                           // literal strings written
  // While marked: where out and count_ stood, and the texts taken in since.
  bool marked_ = false;
  size_t mark_out_ = 0;
  uint32_t mark_count_ = 0;
  std::vector<std::string> taken_;
};

// A whole result: the 4-byte length R, then the encoded value.
std::string wire_encode_result(const wval& v);

// Decodes one encoded value (tag form) from buf[0, len). false on any
// malformation (a reference before its string, invalid tag, overrun).
bool wire_decode_value(const uint8_t* buf, size_t len, wval* out);

// Copies one encoded hash from buf[0, len) into e without building a value
// tree: its strings enter e's table, so what repeats across copied values
// becomes references. `number`, when given, may write a hash's number
// itself (true) instead of the plain number; `path` holds the keys from the
// top down to it. With `leave_open` the top hash's end byte is not written,
// so the caller can add pairs. false, with nothing written, on any
// malformation (e must not be marked).
struct wire_copy_hooks {
  bool (*number)(void* arg, wencoder* e, const std::vector<std::string_view>& path, uint64_t v) = nullptr;
  void* arg = nullptr;
};
bool wire_copy_hash(const uint8_t* buf, size_t len, wencoder* e, const wire_copy_hooks& hooks,
                    bool leave_open);
