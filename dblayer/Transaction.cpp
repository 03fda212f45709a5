#include "dblayer/Transaction.h"

#include <utility>

#include "platform/failure.h"

TScopedTransaction::TScopedTransaction(DBConn &db, std::string action) : db_(db), action_(std::move(action)) {
  db_.BeginTransaction();
}

TScopedTransaction::~TScopedTransaction() { rollback(); }

void TScopedTransaction::commit() {
  if (!active_) return;
  db_.EndTransaction();
  active_ = false;
}

void TScopedTransaction::rollback() noexcept {
  if (!active_) return;
  active_ = false;
  try {
    db_.RollbackTransaction();
  } catch (...) {
    // A unit that cannot be undone was not committed either; the caller's answer stands.
    kv::report_current_failure(action_ + ": rollback");
  }
}
