// One connection's entry in the connected-source set.
#pragma once

#include <string>
#include <unordered_set>
#include <utility>

#include "runtime/guarded.h"

namespace tally {

// Sources of the connections admitted and not yet closed, compared exactly.
using ConnectedSources = Shared<std::unordered_set<std::string>>;

// The connection thread and the filter thread may both close the connection; whichever
// comes first takes the entry out, so a close that comes late never removes the entry
// of a newer connection of the same source.
class SourceEntry {
 public:
  SourceEntry(ConnectedSources sources, std::string source)
      : sources_(std::move(sources)), source_(std::move(source)) {}

  const std::string& source() const { return source_; }

  // Admission: inserts the source unless it is present. `on_refused` runs while the
  // set is still locked. True when admitted.
  template <typename OnRefused>
  bool admit(OnRefused on_refused) {
    auto set = sources_->lock();
    if (set->contains(source_)) {
      on_refused();
      return false;
    }
    set->insert(source_);
    held_ = true;
    return true;
  }

  // Takes the entry out if this connection still holds it.
  void release() {
    auto set = sources_->lock();
    if (held_) {
      set->erase(source_);
      held_ = false;
    }
  }

  // Number of entries in the set, for the actor name; call with the broker locked.
  std::size_t count() const { return sources_->lock()->size(); }

 private:
  ConnectedSources sources_;
  const std::string source_;
  bool held_ = false;  // guarded by the set's mutex
};

}  // namespace tally
