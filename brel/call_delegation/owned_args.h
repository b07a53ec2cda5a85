#pragma once

// The call's own copy of an argument record. Every text becomes a library-made
// NUL-terminated copy, every array a library-made array whose elements are copied (their
// texts again as owned copies); numbers, flags and fixed-size byte values are copied as
// they are. Buffers that an item only points to (the content of a storage put, the
// receiving buffer of a storage get) stay the host's: the items are copied bit for bit.
// Once the copy exists the host may free or reuse its record and everything it points to.

#include <utility>

#include "brel/include/brel.h"
#include "brel/interface.h"

namespace brel::call_delegation {

template <typename Args>
class OwnedArgs {
 public:
  // A zeroed record (every text and array empty).
  OwnedArgs();
  // Copies the host record. A record without fields (only the placeholder `_unused`) is
  // never read; a null pointer gives the zeroed record.
  static interface::CopyResult<OwnedArgs> copy_from(const Args* host);

  OwnedArgs(OwnedArgs&& other) noexcept : record_(other.record_) { other.clear(); }
  OwnedArgs& operator=(OwnedArgs&& other) noexcept {
    if (this != &other) {
      release();
      record_ = other.record_;
      other.clear();
    }
    return *this;
  }
  OwnedArgs(const OwnedArgs&) = delete;
  ~OwnedArgs() { release(); }

  // The record with the library's texts and arrays; valid while this object lives.
  const Args& get() const { return record_; }
  const Args* operator->() const { return &record_; }

 private:
  void release();
  // Forgets the owned parts without releasing them (after a move).
  void clear();
  Args record_;
};

}  // namespace brel::call_delegation
