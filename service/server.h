// What the service's other files need from the network side: the store of
// the running server and the lock that keeps a data directory to one owner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct store;

// The running server's store, or nullptr.
store* server_store();
// Takes the exclusive lock of DIR/lock (kept while the descriptor is open).
// false with a message on stderr when another owner holds it.
bool server_lock_data_dir(const std::string& dir, int* lock_fd);
// The same without a message: false when another owner holds it.
bool server_try_lock_data_dir(const std::string& dir, int* lock_fd);
// Ends every connection of these (deleted and purged) accounts and wakes
// their held polls. Nothing when no server runs.
void server_end_accounts(const std::vector<uint64_t>& userids);
