// Share notifications of the change stream and the building of event
// records: one readable sentence per share entry, and the records with
// which the change-stream thread reports the loss and the return of its
// connection. Records go to the events queue of the settings folder.
//
// Record layout, host byte order: 8-byte event id, 4-byte signed type,
// 4-byte text length, then the text without a terminator.
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"
#include "tarn/events/events.h"
#include "tarn/tree/tree.h"

void send_event_message(uint64_t id, int32_t type, ...) {
  va_list ap;
  va_start(ap, type);
  int32_t pieces = 0;
  uint32_t text_len = 0;
  {
    va_list count;
    va_copy(count, ap);
    while (const char* s = va_arg(count, const char*)) {
      pieces++;
      text_len += static_cast<uint32_t>(strlen(s));
    }
    va_end(count);
  }
  event_piece local[64];
  event_piece* v = local;
  if (pieces + 3 > 64) {
    v = static_cast<event_piece*>(malloc((pieces + 3) * sizeof(event_piece)));
    if (!v) {
      va_end(ap);
      debug(D_CRITICAL, "out of memory for an event record of %d pieces", pieces);
      return;
    }
  }
  v[0] = {&id, sizeof id};
  v[1] = {&type, sizeof type};
  v[2] = {&text_len, sizeof text_len};
  for (int32_t i = 0; i < pieces; i++) {
    const char* s = va_arg(ap, const char*);
    v[3 + i] = {s, strlen(s)};
  }
  va_end(ap);
  event_writev(v, pieces + 3);
  if (v != local) free(v);
}

struct share_notice {
  const char* event;
  const char* mail_key;
  int32_t type;
  const char* middle;
  const char* closing;
};

static const share_notice notices[] = {
    {"requestsharein", "frommail", 1, " shared folder \"", "\" with you."},
    {"acceptedshareout", "tomail", 0, " accepted your share of folder \"", "\"."},
    {"declinedshareout", "tomail", 0, " rejected your share of folder \"", "\"."},
    {"cancelledsharein", "frommail", 1, " canceled share of folder \"", "\" with you."},
    {"removedsharein", "frommail", 1, " stopped share of folder \"", "\" with you."},
    {"modifiedsharein", "frommail", 1, " changed your access permissions to folder \"", "\"."},
};

void process_share(const api_result* entry, const char* event, const api_result* share) {
  const share_notice* notice = nullptr;
  for (const share_notice& n : notices)
    if (strcmp(n.event, event) == 0) notice = &n;

  const api_result* idv = find_res_at(entry, "diffid", "tarn", "process_diff", __LINE__);

  const char* folder_name = nullptr;
  char* copy = nullptr;
  const api_result* sharename = find_res_quiet(share, "sharename");
  const api_result* folderid = find_res_quiet(share, "folderid");
  if (sharename && sharename->type == API_STRING) {
    folder_name = sharename->value.str;
  } else if (folderid && folderid->type == API_NUMBER) {
    tree_node* f = find_folder(folderid->value.num);
    if (!f) return;
    copy = strdup(f->name);
    if (!copy) return;
    folder_name = copy;
  } else {
    return;
  }

  if (notice) {
    const api_result* mail =
        find_res_at(share, notice->mail_key, "tarn", "process_diff", __LINE__);
    // Without the id or the other user the sentence would be wrong; the
    // lookup has logged what is missing.
    if (idv && idv->type == API_NUMBER && mail && mail->type == API_STRING)
      send_event_message(idv->value.num, notice->type, "User ", mail->value.str, notice->middle,
                         folder_name, notice->closing, nullptr);
  }
  free(copy);
}
