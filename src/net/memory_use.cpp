/*
 * Moves the next check a step above the current count before asking the budget, and forwards trim
 * requests.
 */
#include "net/memory_use.h"

#include "net/memory_budget.h"
#include "net/reactor.h"

namespace greeter::net {

void MemoryUse::passedCheck() {
    nextCheck_ = held_ + step_;
    if (budget_ != nullptr)
        budget_->check();
}

void MemoryUse::scheduleTrim() {
    trimDue_ = true;
    if (reactor_ != nullptr)
        reactor_->scheduleTrim();
}

} // namespace greeter::net
