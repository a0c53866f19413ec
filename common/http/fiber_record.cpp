// The thread's current-record slot of Boost.Context's ucontext switch, used in sanitizer
// builds only (see CMakeLists.txt): the distribution's library is built for the assembly
// switch and leaves this one function out.
#include <boost/context/fiber_ucontext.hpp>

#include <memory>

namespace boost::context::detail {

fiber_activation_record*& fiber_activation_record::current() noexcept {
  // The thread's own context, which every coroutine switches back to.
  thread_local std::unique_ptr<fiber_activation_record> main{new fiber_activation_record()};
  thread_local fiber_activation_record* current = main.get();
  return current;
}

}  // namespace boost::context::detail
