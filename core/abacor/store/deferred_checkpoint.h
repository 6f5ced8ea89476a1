#pragma once
// Checkpoints after the answer. A bulk write of one transaction (an upload)
// leaves tens of megabytes in the WAL; the commit's automatic checkpoint
// copies them into the database before the commit returns, and the user
// waits for it (0.15 s of a 200 MB upload). While a CheckpointService lives
// (the running service keeps one), such a writer commits without it and
// hands the copy to the service's thread, which runs a passive checkpoint on
// its own connection: it never blocks readers or writers, and durability is
// the store's usual one (a committed transaction is in the WAL either way).
// Without a service, writers checkpoint as before.

#include <memory>

#include "abacor/store/connection.h"

namespace abacor {

class CheckpointService {
 public:
  CheckpointService();
  // A pass under way ends first; one only asked for is left to the next
  // checkpoint (the store keeper's close runs one).
  ~CheckpointService();
  CheckpointService(const CheckpointService&) = delete;
  CheckpointService& operator=(const CheckpointService&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Turns off the automatic checkpoint of `writer` when a service runs; true
// when it did. The writer then calls request_checkpoint() after its commit.
bool defer_checkpoints(Db& writer);
// Asks the running service, if any, for a pass soon.
void request_checkpoint();

}  // namespace abacor
