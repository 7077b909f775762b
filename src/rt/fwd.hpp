#pragma once
// Forward declarations of the runtime's types, for headers that only pass them around.
//
// This header pulls in no Asio: include it (and rt/error.hpp) from widely included headers, and the
// full rt headers only where a coroutine is written or awaited.

#include <cstddef>

namespace tarvelo::rt {

class Runtime;
struct RuntimeOptions;

template <class T>
class JoinHandle;
class AbortHandle;
class JoinError;

class Interval;
struct Elapsed;

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

template <class T>
class Mutex;
template <class T>
class MutexGuard;
template <class T>
class RwLock;
template <class T>
class RwLockReadGuard;
template <class T>
class RwLockWriteGuard;

}  // namespace tarvelo::rt
