// What the host's lifecycle allows native code that hands work to threads:
// whether other threads still run and start, whether the process forked
// since an object was made, and work run on the calling thread under
// another thread's name. Each reads the host (the `threading` and `sys`
// modules as they are bound at the call, gevent's patches included).
#pragma once

#include "runtime/errors.hpp"

#include <sys/types.h>

namespace zunt::rt {

// sys.is_finalizing(): from then on no other thread runs Python code again
// (the host ends each one as it asks for the interpreter back) and none
// starts.
bool host_finalizing();

// threading.main_thread().is_alive()
bool main_thread_alive();

// thread.start() for a threading.Thread. False where the host starts no
// thread now: it finalises, or its main thread is done (3.12.0 and 3.12.1
// start none from then on, while the threads it waits for run and at its
// exit functions). Any other failure is thrown.
bool start_thread(nb::handle thread);

// Whether the current thread (threading.current_thread(), a greenlet's own
// under gevent) bears the name `name`. False where it cannot be told.
bool current_thread_named(nb::handle name);

// The current thread bears `name` for the length of the scope (what the
// records it logs meanwhile carry as their threadName), its own name back
// after. A thread whose name cannot be read or set (the host finalising)
// keeps its own.
class ThreadNamed {
public:
    explicit ThreadNamed(nb::handle name);
    ~ThreadNamed();
    ThreadNamed(const ThreadNamed&) = delete;
    ThreadNamed& operator=(const ThreadNamed&) = delete;

private:
    nb::object thread_;
    nb::object own_name_;
};

// The id of this process, for objects that tell by it that they are in the
// child of a fork (where none of their threads run). Asked of the kernel
// once, and again in the child of each fork.
pid_t process_id();

}  // namespace zunt::rt
