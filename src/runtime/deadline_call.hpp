// A call run on a daemon thread of its own and waited for until a deadline,
// so that the deadline holds whatever the call does (a socket that never
// answers, code of anyone else's that blocks), without touching what it
// uses.
//
// The threads belong to a lane, one per user (a logging handler, say): it
// keeps at most `capacity` of them, each reused from call to call while
// calls keep coming and ended once idle for a while. A call given up at its
// deadline runs on to its end on its thread, which holds one of the places
// of the lane meanwhile; a call that finds every place held waits for one
// (woken as one is freed) until its deadline. So a service that never
// answers holds at most `capacity` threads of a lane however long it lasts.
// Each call runs in a copy of its caller's context (contextvars), as if made
// on the caller's thread, and its threads bear the lane's name.
//
// Where the host runs no other thread (it finalises) or starts none (3.12.0
// and 3.12.1 once the main thread is done, when no thread of the lane is
// idle), the call is made on the caller's thread, under the lane's name,
// and ends when it ends.
//
// The lane is a Python object (kept where its user keeps its state, for the
// cycle collector); a call is an Errand, a C++ object that the caller and
// the thread share, held by a capsule. Each step that decides between the
// caller and the thread (the call taken back, its end in time or not) is
// made with the GIL held and without running Python code, so that it is one
// step for both. The hand-over itself is made with the GIL released, on the
// host's own locks, so that the thread woken finds the GIL free; where the
// threading module makes locks of another kind (gevent's, whose threads are
// greenlets of one thread), on its locks.
#pragma once

#include "runtime/errors.hpp"

#include <chrono>
#include <memory>
#include <utility>

namespace zunt::rt {

using Clock = std::chrono::steady_clock;

// A lock one thread waits on and another opens (deadline_call.cpp).
struct OwnLock;
struct Gate {
    std::shared_ptr<OwnLock> own;  // the host's own lock, or
    nb::object host;               // a lock of the threading module
};

class Errand {
public:
    virtual ~Errand() = default;
    // The call, with the GIL held: once at most, on a thread of the lane or
    // the caller's. An error it lets out is dropped (what the caller must
    // hear of is the work's to keep for it).
    virtual void work() = 0;
    // On the thread that ran the work, after its end, when its caller no
    // longer waited for it by then (given up at the deadline, or its wait
    // interrupted): what the work left will never be read by the caller.
    virtual void ended_unwaited() {}

private:
    friend struct ErrandRun;
    enum class Stage : unsigned char { waiting, running, ended, dropped };
    Stage stage_ = Stage::waiting;
    bool waited_ = true;    // the caller still waits for it
    bool in_time_ = false;  // it ended by its deadline, while its caller waited
    Clock::time_point deadline_{};
    nb::object context_;  // a copy of the caller's context, which the work runs in
    Gate done_;           // opened by the thread once the work has ended
};

// How a call ended for its caller.
enum class Waited {
    in_time,   // the work ended by the deadline: what it left is the caller's
    late,      // the work ended after the deadline, before the caller looked
    given_up,  // the work had not ended (or begun) by the deadline: it runs on unwaited
};

// An error raised while a caller waits (for its call, or for a place of the
// lane): a signal handler's, an interrupt. Thrown as it is, told apart from
// the errors of the lane's own steps (a thread that cannot start).
struct WaitError : nb::python_error {
    explicit WaitError(nb::python_error&& error) : nb::python_error(std::move(error)) {}
};

// A lane of at most `capacity` threads named `thread_name`, each ended once
// idle for `idle_seconds`.
nb::object make_lane(nb::handle thread_name, int capacity, double idle_seconds);

// Runs `errand` on a thread of `lane` and waits for it until `deadline`.
// An error of the wait (an interrupt) leaves the errand unwaited and is
// thrown as a WaitError.
Waited run_within(nb::handle lane, std::shared_ptr<Errand> errand, Clock::time_point deadline);

// Whether the current thread runs a call of a lane named `thread_name` (or
// is the caller's thread while it makes the call itself): answered at once,
// without the host, while no call runs in the process.
bool on_lane_thread(nb::handle thread_name);

// Creates the lane's types once per process. Called by the package init
// (or the module that first uses a lane).
void init_lane_types();

}  // namespace zunt::rt
