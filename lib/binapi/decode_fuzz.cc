// libFuzzer target for the result decoder: any byte string must decode to a
// well-formed tree or to none, without a read or write outside the input or
// the result block, and without a leak. The harness walks every node it gets
// back so that a bad pointer or a missing terminator shows up under ASan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/binapi/binapi.h"

static uint64_t walk(const api_result* r, unsigned depth) {
  if (depth > 200) abort();  // the decoder's nesting limit is far below
  uint64_t sum = r->type;
  switch (r->type) {
    case API_STRING:
      if (r->value.str[r->length] != '\0') abort();
      for (uint32_t i = 0; i < r->length; i++) sum += static_cast<unsigned char>(r->value.str[i]);
      return sum;
    case API_NUMBER:
    case API_DATA:
      return sum + r->value.num;
    case API_BOOL:
      if (r != &BOOL_TRUE && r != &BOOL_FALSE) abort();
      return sum + r->value.num;
    case API_ARRAY:
      for (uint32_t i = 0; i < r->length; i++) sum += walk(r->value.array[i], depth + 1);
      return sum;
    case API_HASH:
      for (uint32_t i = 0; i < r->length; i++) {
        sum += strlen(r->value.hash[i].key);
        sum += walk(r->value.hash[i].value, depth + 1);
      }
      return sum;
    default:
      abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  api_result* r = api_decode_result(data, size);
  if (!r) return 0;
  volatile uint64_t sink = walk(r, 0);
  (void)sink;
  if (r->type == API_HASH && r->length > 0) {
    if (find_res_quiet(r, r->value.hash[0].key) != r->value.hash[0].value) abort();
  }
  api_free_result(r);
  return 0;
}
