#pragma once
// Ctrl+C: completes when the process receives SIGINT or SIGTERM.
//
// The signals are caught only while a ctrl_c() is pending; once it has completed (or is cancelled)
// this call stops listening, and a further signal has its default effect unless another ctrl_c()
// is pending. An error setting up the handler is returned, not thrown; aborting the awaiting task
// throws system_error(operation_aborted) as every other suspension does.

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace tarvelo::rt {

boost::asio::awaitable<Result<void>> ctrl_c();

}  // namespace tarvelo::rt
