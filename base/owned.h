// An owning pointer for an object of a C library, freed by that library's
// own function: Owned<BIO, BIO_free_all>.
#pragma once

#include <memory>

namespace kelvora {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};

template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace kelvora
