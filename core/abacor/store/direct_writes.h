#pragma once
// A bulk write into a store that holds no events yet, without the WAL's
// double write.
//
// In WAL mode every page is written twice: into the WAL at each commit and
// into the database file at the checkpoint. A rollback journal instead keeps
// a copy of the pages a transaction changes that existed before it began:
// for rows appended to a store that was empty, next to nothing. While a
// DirectWrites lives, its connection writes in journal_mode=DELETE with
// synchronous=FULL (each commit is durable and atomic: a process killed or
// a power cut at any moment leaves the journal, with which the next
// connection to open the store rolls the last transaction back); its end
// returns the store to WAL mode. Measured on 1 GB of logs: a fifth less
// time, and no checkpoint at the end.
//
// The switch needs the store to itself: with any other connection open (the
// running service keeps one) it is not made and the writer stays in WAL
// mode. A connection opened meanwhile sets WAL mode again between the
// writer's transactions (get_db() always does), and the writer follows it:
// slower, never unsafe.

#include "abacor/store/connection.h"

namespace abacor {

class DirectWrites {
 public:
  // Tries the switch; `db` is not in a transaction and outlives this object.
  explicit DirectWrites(Db& db);
  // Back to WAL mode; a failure is logged (the next connection's get_db()
  // sets it).
  ~DirectWrites();
  DirectWrites(const DirectWrites&) = delete;
  DirectWrites& operator=(const DirectWrites&) = delete;

  // Whether the writer writes without the WAL.
  bool active() const { return active_; }

 private:
  Db& db_;
  bool active_ = false;
};

// Whether `events` holds no row.
bool store_holds_no_events(Db& db);

}  // namespace abacor
