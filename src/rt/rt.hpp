#pragma once
// The whole runtime layer in one include (for sources that use much of it).

#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/error.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"
#include "rt/signal.hpp"
#include "rt/sync.hpp"
#include "rt/thread.hpp"
#include "rt/time.hpp"
#include "rt/watch.hpp"
