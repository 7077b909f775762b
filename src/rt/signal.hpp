#pragma once
// Ctrl+C: completes when the process receives SIGINT or SIGTERM.
//
// The signals are caught only while a ctrl_c() is pending; once it has completed (or is cancelled)
// this call stops listening, and a further signal has its default effect unless another ctrl_c()
// is pending. An error setting up the handler is returned, not thrown; aborting the awaiting task
// throws system_error(operation_aborted) as every other suspension does.
//
// A process that must not lose a Ctrl+C arriving before anyone listens calls hold_ctrl_c() first
// thing on its main thread: from then on both signals stay pending in that thread and every thread
// it starts, until ctrl_c() has its handler in place and accepts them on the thread it runs on.

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"

namespace tarvelo::rt {

// Blocks SIGINT and SIGTERM in the calling thread (and so in the threads it starts from now on).
Result<void> hold_ctrl_c();

boost::asio::awaitable<Result<void>> ctrl_c();

}  // namespace tarvelo::rt
