// The one deleter of florim's C handles: each handle goes to its own library's destroy
// function, exactly once, through a std::unique_ptr that names that function.
#pragma once

namespace florim {

template <auto Fn>
struct Free {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};

}  // namespace florim
