#include "common/thread.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace tarvelo {

std::size_t AltSignalStack::size() {
  // Enough for the crash handler with room to spare, and never below what the system asks for
  // (the signal frame grows with the CPU's vector registers).
  const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
  return std::max<std::size_t>(64 * 1024, minimum > 0 ? static_cast<std::size_t>(minimum) * 4 : 0);
}

AltSignalStack::AltSignalStack() {
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t guard = page > 0 ? static_cast<std::size_t>(page) : 4096;
  const std::size_t usable = size();
  // A guard page below the stack: a handler that overruns it faults instead of writing over
  // whatever lies next to it.
  void* memory = ::mmap(nullptr, usable + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  ::mprotect(memory, guard, PROT_NONE);
  stack_t next{};
  next.ss_sp = static_cast<char*>(memory) + guard;
  next.ss_size = usable;
  next.ss_flags = 0;
  stack_t previous{};
  if (::sigaltstack(&next, &previous) != 0) {
    ::munmap(memory, usable + guard);
    return;
  }
  memory_ = memory;
  mapped_ = usable + guard;
  had_previous_ = (previous.ss_flags & SS_DISABLE) == 0;
  previous_sp_ = previous.ss_sp;
  previous_size_ = previous.ss_size;
  previous_flags_ = previous.ss_flags & ~SS_ONSTACK;
}

AltSignalStack::~AltSignalStack() {
  if (memory_ == nullptr) return;
  stack_t restore{};
  if (had_previous_) {
    restore.ss_sp = previous_sp_;
    restore.ss_size = previous_size_;
    restore.ss_flags = previous_flags_;
  } else {
    restore.ss_flags = SS_DISABLE;
  }
  // Only a thread that is not on the alternate stack gets here, so this cannot fail with EPERM.
  ::sigaltstack(&restore, nullptr);
  ::munmap(memory_, mapped_);
}

void name_this_thread(const std::string& name) {
  ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace tarvelo
