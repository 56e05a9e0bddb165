// How many entries the list of what a signal must undo holds, for the
// tests: its places less those still free, which are taken until the list
// is full and then given back.
#pragma once

#include <utility>
#include <vector>

#include "common/undo.h"

namespace faceattr {

inline int undo_entries() {
  std::vector<UndoEntry> free;
  while (auto entry = UndoEntry::take()) free.push_back(std::move(*entry));
  return kUndoPlaces - static_cast<int>(free.size());
}

}  // namespace faceattr
