// Request parsing and result encoding of the service, plus the request
// encoder and value decoder its tests use. All integers little-endian.
#include "service/wire.h"

#include <cstring>

namespace {

// n is at most 8. Each byte is widened before the shift, since shifting a promoted int by 32 or
// more would be undefined. The bytes 2b 01 give 0x012b = 299.
uint64_t get_le(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Writes the low n bytes of v, lowest first; higher bytes are dropped, so callers choose n large
// enough or check the range beforehand.
void put_le(std::string* out, uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Zero still takes one byte, 255 takes one and 256 two. The n < 8 test comes first because a shift
// by 64 would be undefined.
unsigned bytes_needed(uint64_t v) {
  unsigned n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) n++;
  return n;
}

}  // namespace

// Returns the first parameter of that name, or null. The pointer leads into params and lasts only
// until that vector changes, for instance by parsing into the same request again.
const wparam* wrequest::find(const char* name) const {
  for (const wparam& p : params)
    if (p.name == name) return &p;
  return nullptr;
}

// Each read is preceded by a check against len. On false, *out may be partly filled, so its
// contents count only after true.
bool wire_parse_request(const uint8_t* body, size_t len, wrequest* out) {
  size_t pos = 0;
  if (len < 2) return false;
  uint8_t cb = body[pos++];
  // The head byte holds the name length in its low seven bits and the payload flag in the top one:
  // 0x83 means a three-byte name with an eight-byte payload length before it.
  size_t n = cb & 0x7f;
  out->has_payload = (cb & 0x80) != 0;
  out->payload_length = 0;
  if (out->has_payload) {
    if (pos + 8 > len) return false;
    out->payload_length = get_le(body + pos, 8);
    pos += 8;
  }
  // The extra 1 covers the parameter count that follows the name, which is then read without a
  // check of its own.
  if (n == 0 || pos + n + 1 > len) return false;
  out->command.assign(reinterpret_cast<const char*>(body + pos), n);
  pos += n;
  unsigned count = body[pos++];
  out->params.clear();
  out->params.reserve(count);
  for (unsigned i = 0; i < count; i++) {
    if (pos >= len) return false;
    uint8_t tb = body[pos++];
    wparam p;
    // Type in the top two bits, name length in the low six: 0x42 is type 1 with a two-byte name.
    p.type = tb >> 6;
    size_t nl = tb & 0x3f;
    if (pos + nl > len) return false;
    p.name.assign(reinterpret_cast<const char*>(body + pos), nl);
    pos += nl;
    if (p.type == WP_STRING) {
      if (pos + 4 > len) return false;
      uint64_t vl = get_le(body + pos, 4);
      pos += 4;
      // Compared with the bytes that remain, not added to pos, so a huge length can't wrap the
      // sum.
      if (vl > len - pos) return false;
      p.str.assign(reinterpret_cast<const char*>(body + pos), vl);
      pos += vl;
    } else if (p.type == WP_NUMBER) {
      if (pos + 8 > len) return false;
      p.num = get_le(body + pos, 8);
      pos += 8;
    } else if (p.type == WP_BOOL) {
      if (pos + 1 > len) return false;
      // Only the lowest bit counts, so a byte of 2 reads as false.
      p.num = body[pos++] & 1;
    } else {
      return false;
    }
    out->params.push_back(std::move(p));
  }
  // Bytes after the last counted parameter make the whole request invalid.
  return pos == len;
}

// A negative payload_length means no payload, while 0 still sends the flag and the eight bytes.
// The result is built in a local body, so *out is unchanged on failure.
bool wire_encode_request(const std::string& command, const std::vector<wparam>& params,
                         int64_t payload_length, std::string* out) {
  // These limits come from the field widths: seven bits for the command length and one byte for
  // the parameter count. Likewise, names below get six bits and the body size two bytes.
  if (command.empty() || command.size() > 127 || params.size() > 255) return false;
  std::string body;
  body.push_back(static_cast<char>(command.size() | (payload_length >= 0 ? 0x80 : 0)));
  if (payload_length >= 0) put_le(&body, static_cast<uint64_t>(payload_length), 8);
  body += command;
  body.push_back(static_cast<char>(params.size()));
  for (const wparam& p : params) {
    if (p.name.size() > 63) return false;
    body.push_back(static_cast<char>((p.type << 6) | p.name.size()));
    body += p.name;
    if (p.type == WP_STRING) {
      put_le(&body, p.str.size(), 4);
      body += p.str;
    } else if (p.type == WP_NUMBER) {
      put_le(&body, p.num, 8);
    } else {
      body.push_back(static_cast<char>(p.num & 1));
    }
  }
  if (body.size() > 65535) return false;
  out->clear();
  put_le(out, body.size(), 2);
  *out += body;
  return true;
}

// ---- wval --------------------------------------------------------------------

wval wval::str(std::string v) {
  wval w;
  w.kind = STRING;
  w.s = std::move(v);
  return w;
}
wval wval::num(uint64_t v) {
  wval w;
  w.kind = NUMBER;
  w.n = v;
  return w;
}
wval wval::boolean(bool v) {
  wval w;
  w.kind = BOOL;
  w.n = v ? 1 : 0;
  return w;
}
// Holds just the payload's length, in the same field n that numbers and booleans use; the payload
// bytes are no part of the value.
wval wval::data(uint64_t len) {
  wval w;
  w.kind = DATA;
  w.n = len;
  return w;
}
wval wval::array() {
  wval w;
  w.kind = ARRAY;
  return w;
}
wval wval::hash() {
  wval w;
  w.kind = HASH;
  return w;
}
// Appends without looking for an equal key: a repeated key is encoded twice and get() finds the
// first. keys[i] belongs to items[i], so both must grow together.
wval& wval::set(const std::string& key, wval v) {
  keys.push_back(key);
  items.push_back(std::move(v));
  return *this;
}
// For arrays only: it adds no key, and on a hash the encoder would then index past the end of
// keys.
wval& wval::push(wval v) {
  items.push_back(std::move(v));
  return *this;
}
// Null for a missing key and for a value that is no hash. The pointer is good until items changes.
const wval* wval::get(const char* key) const {
  if (kind != HASH) return nullptr;
  for (size_t i = 0; i < keys.size(); i++)
    if (keys[i] == key) return &items[i];
  return nullptr;
}
wval* wval::get_mut(const char* key) {
  if (kind != HASH) return nullptr;
  for (size_t i = 0; i < keys.size(); i++)
    if (keys[i] == key) return &items[i];
  return nullptr;
}
// A boolean or data value also gives dflt, although its n is set.
uint64_t wval::num_of(const char* key, uint64_t dflt) const {
  const wval* v = get(key);
  return v && v->kind == NUMBER ? v->n : dflt;
}
std::string wval::str_of(const char* key) const {
  const wval* v = get(key);
  return v && v->kind == STRING ? v->s : std::string();
}

// ---- Encoder -----------------------------------------------------------------

void wencoder::mark() {
  marked_ = true;
  mark_out_ = out.size();
  mark_count_ = count_;
  taken_.clear();
}

void wencoder::unmark() {
  marked_ = false;
  taken_.clear();
}

void wencoder::rollback() {
  // Strings first seen since the mark must leave the table with the bytes that held them, or later
  // references would name literals the reader never gets.
  for (const std::string& t : taken_) strings_.erase(t);
  taken_.clear();
  out.resize(mark_out_);
  count_ = mark_count_;
  marked_ = false;
}

void wencoder::string(std::string_view s) {
  if (!refs) {
    literal(s);
    return;
  }
  // The table maps a string to the index of its first literal. Index 0 to 49 fits in the tag
  // itself, so a second "a" after a first at index 0 is the single byte 150.
  auto it = strings_.find(s);
  if (it != strings_.end()) {
    uint32_t i = it->second;
    // A reference is never longer than the literal it replaces.
    if (i < 50) {
      out.push_back(static_cast<char>(150 + i));
      return;
    }
    unsigned rn = bytes_needed(i);
    // The size of the literal form, tag included. At index 300 a reference takes 3 bytes, so
    // "s299" (5 bytes) would be referenced but a one-letter string (2 bytes) is written out again.
    unsigned ln = s.size() < 50 ? 1 + s.size() : 1 + bytes_needed(s.size()) + s.size();
    if (1 + rn <= ln) {
      out.push_back(static_cast<char>(3 + rn));
      put_le(&out, i, rn);
      return;
    }
  } else {
    // Must come before literal(), which raises count_: the index is the number of literals written
    // earlier.
    strings_.emplace(std::string(s), count_);
    if (marked_) taken_.emplace_back(s);
  }
  literal(s);
}

void wencoder::literal(std::string_view s) {
  // Counts repeated literals as well, since the reader gives every literal it meets an index.
  count_++;
  if (s.size() < 50) {
    out.push_back(static_cast<char>(100 + s.size()));
  } else {
    unsigned ln = bytes_needed(s.size());
    if (ln > 4) ln = 4;  // callers never pass 4 GiB strings
    out.push_back(static_cast<char>(ln - 1));
    put_le(&out, s.size(), ln);
  }
  out += s;
}

void wencoder::number(uint64_t v) {
  if (v < 20) {
    out.push_back(static_cast<char>(200 + v));
    return;
  }
  // The tag carries the width: 300 takes two bytes and becomes 09 2c 01.
  unsigned n = bytes_needed(v);
  out.push_back(static_cast<char>(7 + n));
  put_le(&out, v, n);
}

void wencoder::data(uint64_t len) {
  out.push_back(20);
  put_le(&out, len, 8);
}

void wencoder::value(const wval& v) {
  switch (v.kind) {
    case wval::STRING:
      string(v.s);
      break;
    case wval::NUMBER:
      number(v.n);
      break;
    case wval::BOOL:
      boolean(v.n != 0);
      break;
    case wval::DATA:
      data(v.n);
      break;
    case wval::ARRAY:
      begin_array();
      for (const wval& i : v.items) value(i);
      end();
      break;
    case wval::HASH:
      begin_hash();
      for (size_t i = 0; i < v.items.size(); i++) {
        // Keys pass through the same string table as values, so either can refer to the other.
        string(v.keys[i]);
        value(v.items[i]);
      }
      end();
      break;
  }
}

std::string wire_encode_result(const wval& v) {
  wencoder e;
  // Room for the length, filled in once the value's size is known; the length doesn't count these
  // four bytes.
  e.out.assign(4, '\0');
  e.value(v);
  uint32_t r = static_cast<uint32_t>(e.out.size() - 4);
  for (int i = 0; i < 4; i++) e.out[i] = static_cast<char>((r >> (8 * i)) & 0xff);
  return e.out;
}

// ---- Decoding and copying ---------------------------------------------------------

namespace {

// Reads the fields of encoded values: the caller has taken the tag byte
// (pos is past it). Literal strings enter `strings`, which references index.
struct tag_reader {
  const uint8_t* buf = nullptr;
  size_t len = 0;
  size_t pos = 0;
  // Views into buf, which must therefore outlive the reader. Literals are added in order and
  // references aren't, matching the encoder's count.
  std::vector<std::string_view> strings;

  static bool is_string(uint8_t tag) { return tag <= 7 || (tag >= 100 && tag <= 199); }
  static bool is_number(uint8_t tag) { return (tag >= 8 && tag <= 15) || (tag >= 200 && tag <= 219); }

  // A string with a string tag: a literal, or a reference to an earlier one.
  bool text(uint8_t tag, std::string_view* out) {
    if (tag <= 3 || (tag >= 100 && tag <= 149)) {
      // For tags 0 to 3 this wraps and is replaced by the length read below.
      size_t n = tag - 100u;
      if (tag <= 3) {
        unsigned w = tag + 1u;
        // pos never passes len, so the subtraction can't wrap.
        if (len - pos < w) return false;
        n = get_le(buf + pos, w);
        pos += w;
      }
      if (len - pos < n) return false;
      *out = std::string_view(reinterpret_cast<const char*>(buf + pos), n);
      strings.push_back(*out);
      pos += n;
      return true;
    }
    uint64_t i = tag - 150u;
    if (tag <= 7) {
      unsigned w = tag - 3u;
      if (len - pos < w) return false;
      i = get_le(buf + pos, w);
      pos += w;
    }
    // A reference can only point backwards, to a literal already read.
    if (i >= strings.size()) return false;
    *out = strings[i];
    return true;
  }
  // A number with a number tag.
  bool number(uint8_t tag, uint64_t* v) {
    if (tag >= 200) {
      *v = tag - 200u;
      return true;
    }
    unsigned w = tag - 7u;
    if (len - pos < w) return false;
    *v = get_le(buf + pos, w);
    pos += w;
    return true;
  }
  // Before each item of a hash or an array: 1 at its end byte (taken), 0
  // when an item follows, -1 when the bytes run out first.
  int next_item() {
    if (pos >= len) return -1;
    // 255 is no value's tag, so an end byte can't be mistaken for an item.
    if (buf[pos] != 255) return 0;
    pos++;
    return 1;
  }
  // The payload length of a data value.
  bool data(uint64_t* v) {
    if (len - pos < 8) return false;
    *v = get_le(buf + pos, 8);
    pos += 8;
    return true;
  }
};

struct decoder : tag_reader {
  int depth = 0;

  bool value(wval* out);
};

bool decoder::value(wval* out) {
  if (pos >= len) return false;
  uint8_t tag = buf[pos++];
  uint64_t v;
  if (is_string(tag)) {
    std::string_view t;
    if (!text(tag, &t)) return false;
    *out = wval::str(std::string(t));
    return true;
  }
  if (is_number(tag)) {
    if (!number(tag, &v)) return false;
    *out = wval::num(v);
    return true;
  }
  if (tag == 18 || tag == 19) {
    *out = wval::boolean(tag == 19);
    return true;
  }
  if (tag == 20) {
    if (!data(&v)) return false;
    *out = wval::data(v);
    return true;
  }
  if (tag == 16 || tag == 17) {
    // Bounds the recursion: 64 nested containers are accepted, the 65th is refused. Failing paths
    // needn't lower depth, as one false ends the whole decoding.
    if (++depth > 64) return false;
    *out = tag == 16 ? wval::hash() : wval::array();
    for (int at; (at = next_item()) != 1;) {
      if (at < 0) return false;
      if (tag == 17) {
        wval item;
        if (!value(&item)) return false;
        out->items.push_back(std::move(item));
      } else {
        wval k, val;
        if (!value(&k) || !value(&val)) return false;
        // A pair with another kind of key is left out only after both halves were read, so their
        // literals keep their place in the index.
        if (k.kind == wval::STRING) out->set(k.s, std::move(val));
      }
    }
    depth--;
    return true;
  }
  return false;
}

// Copies values into an encoder; with `e` null it only walks (a pair that
// is dropped).
struct copier : tag_reader {
  // Keys from the outermost hash down to the current value; array positions add nothing to it.
  std::vector<std::string_view> path;
  wencoder* e = nullptr;
  const wire_copy_hooks* hooks = nullptr;

  // in_hash is true for a value directly under a hash key, and open leaves off the end byte. The
  // recursive calls pass open as false, so it affects the outermost container alone.
  bool value(bool in_hash, bool open) {
    if (pos >= len) return false;
    uint8_t tag = buf[pos++];
    uint64_t v;
    if (is_string(tag)) {
      std::string_view t;
      if (!text(tag, &t)) return false;
      // Passing on the text instead of the tag lets the target choose literal or reference by its
      // own table, as the stored indexes mean nothing there.
      if (e) e->string(t);
      return true;
    }
    if (is_number(tag)) {
      if (!number(tag, &v)) return false;
      // The hook sees numbers under a hash key, so path isn't empty when it runs; array items and
      // dropped pairs bypass it. If it returns true, it has written the value itself.
      if (e && !(in_hash && hooks->number && hooks->number(hooks->arg, e, path, v))) e->number(v);
      return true;
    }
    if (tag == 18 || tag == 19) {
      if (e) e->boolean(tag == 19);
      return true;
    }
    if (tag == 20) {
      if (!data(&v)) return false;
      if (e) e->data(v);
      return true;
    }
    if (tag != 16 && tag != 17) return false;
    if (path.size() > 64) return false;
    if (e) {
      if (tag == 16)
        e->begin_hash();
      else
        e->begin_array();
    }
    for (int at; (at = next_item()) != 1;) {
      if (at < 0) return false;
      if (tag == 17) {
        if (!value(false, false)) return false;
        continue;
      }
      // next_item() returned 0, so a byte is present at pos.
      if (!is_string(buf[pos])) {
        // A pair whose key is no string is dropped, as a decoder drops it.
        wencoder* mine = e;
        // With e null the pair is still walked, which checks it and collects its literals for
        // later references.
        e = nullptr;
        bool ok = value(false, false) && value(false, false);
        e = mine;
        if (!ok) return false;
        continue;
      }
      std::string_view key;
      if (!text(buf[pos++], &key)) return false;
      if (e) e->string(key);
      path.push_back(key);
      bool ok = value(true, false);
      path.pop_back();
      if (!ok) return false;
    }
    if (e && !open) e->end();
    return true;
  }
};

}  // namespace

bool wire_decode_value(const uint8_t* buf, size_t len, wval* out) {
  decoder d;
  d.buf = buf;
  d.len = len;
  return d.value(out);
}

bool wire_copy_hash(const uint8_t* buf, size_t len, wencoder* e, const wire_copy_hooks& hooks,
                    bool leave_open) {
  // Refused before the mark, so nothing needs undoing.
  if (len == 0 || buf[0] != 16) return false;
  copier c;
  c.buf = buf;
  c.len = len;
  c.e = e;
  c.hooks = &hooks;
  // The copy writes while it reads, and a fault may show up only at the last byte; the mark lets
  // the encoder drop both the output and the new strings.
  e->mark();
  if (!c.value(false, leave_open)) {
    e->rollback();
    return false;
  }
  e->unmark();
  return true;
}
