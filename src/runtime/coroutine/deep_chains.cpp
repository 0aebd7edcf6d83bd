// Driving awaited objects: the step loop of a coroutine's stretch of work
// (step what it awaits, resume its body with the outcome, start what the
// body awaits next), and the trampoline that keeps a deep chain of
// coroutines as deep as a chain of the host's.
//
// Deep chains. A coroutine that awaits another runs it from C: each level of
// a chain of such coroutines costs a native call of the host's eval loop,
// where a chain of the host's own coroutines costs none (the host runs an
// awaited coroutine of its own inline). So that a deep chain holds where the
// host's holds, a coroutine deep in this thread's chain of drivers (see
// Driving) does not run its awaited object itself: it yields itself (a
// request), each coroutine between passes that up, and the outermost driver
// whose caller would not pass it on takes it: from then on it runs the
// awaited object in the requester's place, on a stack no deeper than its
// own, and keeps the requester in `held` meanwhile. When the awaited object
// ends, the driver resumes the held coroutine's body, and once that ends,
// sends None down the chain of its awaiter, where the held coroutine answers
// with its outcome. Only what yields straight through is handed up (frames
// suspended at an await or `yield from`, checked frame by frame): anything
// else between two coroutines keeps them apart.
//
// What the host's chain would show while its deep levels run, the
// trampoline shows too: the frames taken off the stack still count against
// the recursion limit (a chain deeper than the limit fails with
// RecursionError where the next level would have started); the exception
// being handled up the chain is the one the deep levels see (sys.exception(),
// a bare raise, an error's implicit __context__); and the coroutines between
// the driver and one it holds run (cr_running, a second send refused), as
// the host's coroutines of the levels between do. They, and the one held,
// run for as long as it is held, between the driver's steps too (the driver
// owns them then). A coroutine of the host's between two of them cannot be
// marked so: it shows suspended, and a send to it reaches the level below,
// which refuses it, and so ends that coroutine with the refusal.
#include "runtime/coroutine/object.hpp"

#include "runtime/errors.hpp"
#include "runtime/host.hpp"

namespace zunt::rt::coro {

namespace {

// How deep this thread's chain of drivers gets before a coroutine asks to be
// run further up. Shallow chains keep their native frames, so that the host's
// frames link to their awaiters (f_back) as without the package.
constexpr int handoff_depth = 48;

// The innermost coroutine of this thread that sends to an awaited object now.
thread_local CoroutineObject* innermost_driver = nullptr;

// For the length of one step that `c` sends (or throws) into the iterator
// `it`: `c` is this thread's innermost driver, one deeper than the driver it
// runs under. The chain owns a reference to each of its drivers. Should
// greenlets of the thread interleave their steps, a driver that ends out of
// turn is unlinked where it stands.
class Driving {
public:
    Driving(CoroutineObject* c, PyObject* it) : c_(c) {
        Py_INCREF(as_object(c));
        c->outer_driver = innermost_driver;
        c->depth = innermost_driver != nullptr ? innermost_driver->depth + 1 : 1;
        c->driving = it;
        innermost_driver = c;
    }

    ~Driving() {
        CoroutineObject* c = c_;
        if (innermost_driver == c) {
            innermost_driver = c->outer_driver;
        } else {
            for (CoroutineObject* d = innermost_driver; d != nullptr; d = d->outer_driver) {
                if (d->outer_driver == c) {
                    d->outer_driver = c->outer_driver;
                    break;
                }
            }
        }
        c->outer_driver = nullptr;
        c->driving = nullptr;
        c->depth = 0;
        Py_DECREF(as_object(c));
    }

    Driving(const Driving&) = delete;
    Driving& operator=(const Driving&) = delete;

private:
    CoroutineObject* c_;
};

// While a driver steps the awaited object of a coroutine it holds, the
// exception being handled is the one that the frames of the chain between
// them handled when that coroutine asked (those frames are off the stack):
// it is put in the innermost exception state of the host's, the one the
// awaited object's frames link theirs to, and that state's own is put back
// after. When they handled none (null), the exception that the driver's
// callers handle now shows through. The host answers only the innermost one
// handled, not what that state holds itself: when the states above it hold
// the same exception, it is taken to hold none.
class HandledUpTheChain {
public:
    HandledUpTheChain(bool held, PyObject* handled) {
        if (!held || handled == nullptr) return;
        PyObject* now = PyErr_GetHandledException();
        if (now == handled) {
            Py_XDECREF(now);
            return;
        }
        PyErr_SetHandledException(nullptr);
        PyObject* above = PyErr_GetHandledException();
        if (now != above) {
            own_ = now;
        } else {
            Py_XDECREF(now);
        }
        Py_XDECREF(above);
        PyErr_SetHandledException(handled);
        set_ = true;
    }

    ~HandledUpTheChain() {
        if (!set_) return;
        PyErr_SetHandledException(own_);
        Py_XDECREF(own_);
    }

    HandledUpTheChain(const HandledUpTheChain&) = delete;
    HandledUpTheChain& operator=(const HandledUpTheChain&) = delete;

private:
    bool set_ = false;
    PyObject* own_ = nullptr;
};

// One step of the awaited iterator of `e` (`driver` itself, or a coroutine
// it holds), which `driver` runs.
PySendResult step_of(CoroutineObject* driver, CoroutineObject* e, const Input& in, PyObject** result) {
    *result = nullptr;
    Driving driving(driver, e->awaiting);
    HandledUpTheChain handled(e != driver, e->handled);
    if (in.thrown == nullptr) return PyIter_Send(e->awaiting, in.value, result);
    return throw_into(e->awaiting, in, result);
}

// Resumes the body with the outcome of what it awaited: its result (r is
// RETURN, `value` a new reference) or its error (ERROR, the error pending).
// False when the body raised: the coroutine has finished, with the body's
// error set.
bool resume_body(CoroutineObject* c, PySendResult r, PyObject* value, Step& step) {
    try {
        if (r == PYGEN_RETURN) {
            nb::object result = nb::steal(value);
            step = c->body->resume(result);
        } else {
            nb::python_error error;
            step = c->body->resume_error(error);
        }
        return true;
    } catch (...) {
        end(c, Phase::finished);
        translate_exception();
        return false;
    }
}

// Where the body went from a step: it awaits (its object's iterator now in
// `awaiting`), returned (the result in the step), or failed (finished, the
// error set).
enum class Next { awaits, returns, fails };

// Follows the body from `step` on until it awaits an object whose iterator
// it got, or ends.
Next follow(CoroutineObject* c, Step& step) {
    for (;;) {
        if (step.done) return Next::returns;
        PyObject* it = awaitable_iterator(step.value.ptr());
        if (it != nullptr) {
            step.value = nb::object();
            c->awaiting = it;
            return Next::awaits;
        }
        if (!resume_body(c, PYGEN_ERROR, nullptr, step)) return Next::fails;
    }
}

// Resumes the body with the outcome of what it awaited, then follows it.
Next resume(CoroutineObject* c, PySendResult r, PyObject* value, Step& step) {
    return resume_body(c, r, value, step) ? follow(c, step) : Next::fails;
}

// Whether `obj`, yielded up to a driver, is a coroutine asking for its
// awaited object to be run in its place.
bool asks(PyObject* obj) { return Py_TYPE(obj) == coroutine_type && as_coroutine(obj)->phase == Phase::requested; }

// Whether what the code that called the running coroutine gets yielded goes
// up unchanged to `driver`, as the step of its awaited object: that code is
// the awaited object's frame, awaiting, or it awaits through a chain of
// frames that each await the next, down to that frame.
bool yields_reach(CoroutineObject* driver) {
    if (driver == nullptr || driver->driving == nullptr) return false;
    PyObject* target = frame_of(driver->driving);
    if (target == nullptr) return false;
    const bool reached = yields_reach_frame(target);
    Py_DECREF(target);
    return reached;
}

// Whether the coroutine, about to start its new awaited object in a stretch
// of its own, asks the drivers above it to run that object instead: when it
// runs deep in this thread's chain, under a driver that its yield reaches.
// It notes how deep the stack runs and what exception is handled up the
// chain, for the driver that takes it.
bool asks_to_be_driven(CoroutineObject* c) {
    CoroutineObject* driver = innermost_driver;
    if (driver == nullptr || driver->depth < handoff_depth || holds(c) || !yields_reach(driver)) return false;
    c->frames_when_asked = running_frames();
    PyObject* before = c->handled;
    c->handled = PyErr_GetHandledException();
    Py_XDECREF(before);
    c->phase = Phase::requested;
    return true;
}

// `c` passes the request of `e` up the chain: until it runs again, it runs
// whenever a driver runs e's awaited object in e's place.
void relay(CoroutineObject* c, CoroutineObject* e) {
    CoroutineObject* before = c->relayed_for;
    c->relayed_for = e;
    Py_INCREF(as_object(e));
    Py_XDECREF(as_object(before));
}

void refuse(CoroutineObject* e) {
    e->phase = Phase::refused;
    Py_CLEAR(e->handled);
}

// The driver `c` takes the coroutine `e` that asked, yielded up from the
// chain above the awaited object it runs now, and runs e's awaited object
// from then on; or, when the frames of that chain, which leave the stack,
// would take the chain past the recursion limit, refuses. Exactly the
// innermost coroutine held is entered: e instead of the one before.
void take(CoroutineObject* c, CoroutineObject* e) {
    const Py_ssize_t under = running_frames();
    const Py_ssize_t off_stack_under = holds(c) ? c->held->back()->frames_off_stack : 0;
    const Py_ssize_t off_stack =
        off_stack_under + (e->frames_when_asked > under ? e->frames_when_asked - under : 0);
    if (off_stack + under + 1 > Py_GetRecursionLimit()) {
        refuse(e);
        return;
    }
    try {
        if (c->held == nullptr) c->held = new std::vector<CoroutineObject*>();
        c->held->push_back(e);
    } catch (...) {
        refuse(e);
        return;
    }
    Py_INCREF(as_object(e));
    e->phase = Phase::held;
    e->frames_off_stack = off_stack;
    // Only what the frames taken off the stack handle is kept for the steps
    // to come: an exception that the driver's own callers handle now (the
    // one e read, when none of those frames handles another) shows through
    // live, as it may be handled no more at the next step.
    PyObject* live = PyErr_GetHandledException();
    if (live == e->handled) Py_CLEAR(e->handled);
    Py_XDECREF(live);
    if (c->held->size() > 1) leave_body((*c->held)[c->held->size() - 2]);
    enter_body(e);
}

// The held coroutine `e` has ended (with `result`, or failed with the error
// set): its driver lets it go, keeping the outcome for its awaiter.
void hand_back(CoroutineObject* c, CoroutineObject* e, nb::object result) {
    const bool returned = result.is_valid();
    e->outcome = returned ? result.release().ptr() : PyErr_GetRaisedException();
    end(e, returned ? Phase::returned : Phase::raised);
    pop_held(c);
}

// Drops the held coroutines that have ended otherwise (closed from outside).
void drop_ended(CoroutineObject* c) {
    while (holds(c) && c->held->back()->phase != Phase::held) pop_held(c);
}

// Goes on from where the body went in a stretch of the coroutine's own.
PySendResult go_on(CoroutineObject* c, Next next, Step& step, PyObject** out) {
    if (next == Next::fails) return PYGEN_ERROR;
    if (next == Next::returns) {
        *out = step.value.release().ptr();
        end(c, Phase::finished);
        return PYGEN_RETURN;
    }
    if (asks_to_be_driven(c)) {
        *out = Py_NewRef(as_object(c));
        return PYGEN_NEXT;
    }
    return run(c, Input(), out);
}

}  // namespace

bool holds(const CoroutineObject* c) { return c->held != nullptr && !c->held->empty(); }

bool relays_for_running(const CoroutineObject* c) {
    const CoroutineObject* e = c->relayed_for;
    return e != nullptr && e->phase == Phase::held;
}

void pop_held(CoroutineObject* c) {
    CoroutineObject* e = c->held->back();
    c->held->pop_back();
    leave_body(e);
    Py_CLEAR(e->handled);
    if (e->pending != nullptr) {
        // An error of its enter() that no step took: it reaches no caller.
        PyErr_SetRaisedException(e->pending);
        e->pending = nullptr;
        nb::python_error error;
        write_unraisable(error, nb::handle(as_object(e)));
    }
    release_body(e);
    if (holds(c)) enter_body(c->held->back());
    Py_DECREF(as_object(e));
}

PySendResult hand_over(CoroutineObject* c, PyObject** out) {
    PyObject* outcome = c->outcome;
    c->outcome = nullptr;
    const bool raised = c->phase == Phase::raised;
    c->phase = Phase::finished;
    if (raised) {
        PyErr_SetRaisedException(outcome);
        return PYGEN_ERROR;
    }
    *out = outcome != nullptr ? outcome : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

PySendResult start(CoroutineObject* c, PyObject** out) {
    c->phase = Phase::started;
    Step step;
    return go_on(c, resume(c, PYGEN_RETURN, Py_NewRef(Py_None), step), step, out);
}

PySendResult resume_with_error(CoroutineObject* c, PyObject** out) {
    Step step;
    return go_on(c, resume(c, PYGEN_ERROR, nullptr, step), step, out);
}

// The work of one send or throw, in a stretch of `c`, which awaits: steps
// the awaited object of `c` (or of the innermost coroutine it holds) with
// `in` (or with the error that waits for that coroutine), and goes on with
// what comes of it: resumes bodies, starts the objects they await next,
// passes requests up or takes them, and hands held coroutines their outcome.
PySendResult run(CoroutineObject* c, Input in, PyObject** out) {
    for (;;) {
        drop_ended(c);
        CoroutineObject* e = holds(c) ? c->held->back() : c;
        PyObject* error = take_pending(e, in);
        nb::object keep = nb::steal(error);
        if (error != nullptr) in = Input::throwing(&error);
        PyObject* result = nullptr;
        const PySendResult r = step_of(c, e, in, &result);
        in = Input();
        if (r == PYGEN_NEXT) {
            if (!asks(result)) {
                *out = result;  // a value for c's caller
                return PYGEN_NEXT;
            }
            if (e == c && yields_reach(innermost_driver)) {
                relay(c, as_coroutine(result));
                *out = result;
                return PYGEN_NEXT;
            }
            take(c, as_coroutine(result));
            Py_DECREF(result);
            continue;
        }
        Py_CLEAR(e->awaiting);
        Step step;
        const Next next = resume(e, r, result, step);
        if (next == Next::awaits) {
            if (e == c && asks_to_be_driven(c)) {
                *out = Py_NewRef(as_object(c));
                return PYGEN_NEXT;
            }
            continue;
        }
        if (e == c) {
            if (next == Next::fails) return PYGEN_ERROR;
            *out = step.value.release().ptr();
            end(c, Phase::finished);
            return PYGEN_RETURN;
        }
        hand_back(c, e, next == Next::returns ? std::move(step.value) : nb::object());
    }
}

}  // namespace zunt::rt::coro
