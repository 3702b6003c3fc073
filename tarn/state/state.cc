// The definitions of the shared run-time state (see state.h).
#include "tarn/state/state.h"

tarn_settings fs_settings;
kernel_cache_times kernel_times;

const char* auth = "";
uid_t myuid;
gid_t mygid;
std::atomic<uint8_t> fs_ending{0};
std::atomic<uint64_t> account_quota{0};
std::atomic<bool> tls_from_start{false};
uid_t (*request_uid)() = nullptr;
int64_t entry_uid_option = -1;
int64_t entry_gid_option = -1;
int32_t entry_umask_option = -1;

api_socket* diffsock;
