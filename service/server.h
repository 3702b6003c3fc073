// What the service's other files need from the network side: the store of
// the running server and the lock that keeps a data directory to one owner.
#pragma once

#include <string>

struct store;

// The running server's store, or nullptr.
store* server_store();
// Takes the exclusive lock of DIR/lock (kept while the descriptor is open).
// false with a message on stderr when another owner holds it.
bool server_lock_data_dir(const std::string& dir, int* lock_fd);
