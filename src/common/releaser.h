// A deleter for std::unique_ptr that calls a C library's release function.
#pragma once

namespace faceattr {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* handle) const {
    Release(handle);
  }
};

}  // namespace faceattr
