// A unit of work that owns itself: begun on construction, committed only by commit(), rolled back
// by the destructor on every other way out (an exception, an early return).
#pragma once
#include <string>

#include "dblayer/DBobj.h"

class TScopedTransaction {
 public:
  // Begins the unit on `db` (DBConn::BeginTransaction; its failures propagate). `action` names the
  // caller in the error line written when the rollback itself fails.
  explicit TScopedTransaction(DBConn &db, std::string action = "transaction");
  ~TScopedTransaction();
  TScopedTransaction(const TScopedTransaction &) = delete;
  TScopedTransaction &operator=(const TScopedTransaction &) = delete;

  // Commits the unit (failures propagate, and the destructor then rolls back).
  void commit();

 private:
  // Failures are reported on standard error, never thrown.
  void rollback() noexcept;

  DBConn &db_;
  std::string action_;
  bool active_ = true;
};
