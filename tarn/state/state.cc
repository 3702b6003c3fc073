// The definitions of the shared run-time state (see state.h).
#include "tarn/state/state.h"

tarn_settings fs_settings;

const char* auth = "";
uid_t myuid;
gid_t mygid;
std::atomic<uint8_t> fs_ending{0};
std::atomic<uint64_t> account_quota{0};

std::atomic<api_socket*> sock{nullptr};
api_socket* diffsock;
