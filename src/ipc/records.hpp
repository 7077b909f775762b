#pragma once
// The IPC records: `IpcCommand` (read from the user interface's frames) and `IpcEvent` (the
// replies) with their payload records. No I/O here; the pipe server lives beside these files.

#include "ipc/records_command.hpp"  // IWYU pragma: export
#include "ipc/records_event.hpp"    // IWYU pragma: export
#include "ipc/records_types.hpp"    // IWYU pragma: export
