#include "service/auth/auth_lock.hpp"

namespace tarvelo::service::auth {

rt::Mutex<>& credential_flow_lock() {
  static auto* lock = new rt::Mutex<>();  // lives as long as any task that may still take it
  return *lock;
}

}  // namespace tarvelo::service::auth
